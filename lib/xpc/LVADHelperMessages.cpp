/*
 * Builds protocol values and looks them up again by key. A builder takes just the key and the
 * payload; the kind comes from the protocol tables, so sender and reader cannot disagree on it.
 * The lookups apply the same rule to received values and hand back a pointer into the array or
 * list searched, which is valid only as long as that container is.
 */
#include "lib/xpc/LVADHelperMessages.h"

#include <cstring>

namespace {

// The protocol's kind of a key: both tables agree on the keys they share.
LXPCDataType KindOf(const char* key) {
  const LXPCDictionaryKey* found = LVADFindKey(arVADHelperTxKeys, key);
  if (found == nullptr) found = LVADFindKey(arVADHelperRxKeys, key);
  return found != nullptr ? found->eType : LXPCDataTypeNone;
}

LXPCData Make(const char* key, uint64_t value, uint64_t size) {
  LXPCData data;
  LXPCCopyName(data.szName, key);
  data.eType = KindOf(key);
  data.nValue = value;
  data.nSize = size;
  return data;
}

// Name and kind must both agree: a value named "VOLUME_CHANGED" but typed bool is passed over.
bool Matches(const LXPCData& value, const char* key) {
  return std::strcmp(value.szName, key) == 0 && value.eType == KindOf(key);
}

}  // namespace

LXPCData LVADMakeBool(const char* key, bool value) { return Make(key, value ? 1 : 0, 0); }

LXPCData LVADMakeEndpoint(const char* key, xpc_object_t endpoint) {
  return Make(key, reinterpret_cast<uint64_t>(endpoint), 0);
}

LXPCData LVADMakeString(const char* key, const char* value) { return Make(key, reinterpret_cast<uint64_t>(value), 0); }

LXPCData LVADMakeData(const char* key, const void* bytes, uint64_t size) {
  return Make(key, reinterpret_cast<uint64_t>(bytes), size);
}

// The number travels in dValue, not nValue, so a reader must take it from there.
LXPCData LVADMakeDouble(const char* key, double value) {
  LXPCData data = Make(key, UINT64_MAX, 0);
  data.dValue = value;
  return data;
}

LXPCDataListable* LVADNewValue(const LXPCData& value) {
  auto* item = new LXPCDataListable();
  // Assigns only the LXPCData part, leaving the new node's list link as constructed.
  static_cast<LXPCData&>(*item) = value;
  return item;
}

const LXPCData* LVADFindValue(const LXPCData* values, unsigned long count, const char* key) {
  for (unsigned long i = 0; i < count; ++i) {
    if (Matches(values[i], key)) return &values[i];
  }
  return nullptr;
}

const LXPCData* LVADFindValue(const LList<LXPCDataListable>& values, const char* key) {
  for (const LXPCDataListable* v = values.GetHead(); v != nullptr; v = v->next) {
    if (Matches(*v, key)) return v;
  }
  return nullptr;
}
