/*
 * Converts between lists or arrays of named, typed values and XPC dictionaries, with a key list
 * deciding which names count and what type each has. Sending walks the values and looks up a key
 * for each; receiving walks the keys and looks up a value for each. ReadXPCValue does the checking
 * for both receiving forms, so the list and the array hold the same values in the same order.
 */
#include "lib/xpc/LXPCData.h"

#include <algorithm>
#include <cstring>

void LXPCCopyName(char (&field)[kLXPCNameSize], const char* name) {
  if (name == nullptr) {
    field[0] = '\0';
    return;
  }
  // Leaves room for the terminator: with a 260-byte field, a 300-character name is cut to 259
  // characters and field[259] becomes the zero.
  size_t length = strnlen(name, kLXPCNameSize - 1);
  std::memcpy(field, name, length);
  field[length] = '\0';
}

// `value` holds either the number itself or an address cast to an integer, depending on the key's
// type. What it points to is not copied, so it must outlive the item's use.
LXPCDataListable* CreateXPCData(const LXPCDictionaryKey& key, uint64_t value, uint64_t size) {
  auto* item = new LXPCDataListable();
  LXPCCopyName(item->szName, key.szName);
  item->eType = key.eType;
  item->nValue = value;
  item->nSize = size;
  return item;
}

// The key should be of the double type: packing reads dValue for that type only.
LXPCDataListable* CreateXPCDataDouble(const LXPCDictionaryKey& key, double value) {
  auto* item = new LXPCDataListable();
  LXPCCopyName(item->szName, key.szName);
  item->eType = key.eType;
  item->dValue = value;
  return item;
}

// The type comes from the matching key, not from value.eType. Names are compared exactly, case
// included, and a value without a key is left out silently.
void LXPCPackValue(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys, const LXPCData& value) {
  const LXPCDictionaryKeyListable* key = keys.GetHead();
  while (key != nullptr && std::strcmp(key->szName, value.szName) != 0) key = key->next;
  if (key == nullptr) return;
  const char* name = value.szName;
  switch (key->eType) {
    case LXPCDataTypeBool:
      xpc_dictionary_set_bool(dictionary, name, value.nValue != 0);
      break;
    case LXPCDataTypeInt64:
      xpc_dictionary_set_int64(dictionary, name, static_cast<int64_t>(value.nValue));
      break;
    case LXPCDataTypeUInt64:
      xpc_dictionary_set_uint64(dictionary, name, value.nValue);
      break;
    case LXPCDataTypeDouble:
      xpc_dictionary_set_double(dictionary, name, value.dValue);
      break;
    case LXPCDataTypeDate:
      xpc_dictionary_set_date(dictionary, name, static_cast<int64_t>(value.nValue));
      break;
    case LXPCDataTypeData:
      xpc_dictionary_set_data(dictionary, name, reinterpret_cast<const void*>(value.nValue), value.nSize);
      break;
    case LXPCDataTypeUUID:
      xpc_dictionary_set_uuid(dictionary, name, reinterpret_cast<const unsigned char*>(value.nValue));
      break;
    case LXPCDataTypeString:
      xpc_dictionary_set_string(dictionary, name, reinterpret_cast<const char*>(value.nValue));
      break;
    case LXPCDataTypeFileDescriptor:
      xpc_dictionary_set_fd(dictionary, name, static_cast<int>(static_cast<uint32_t>(value.nValue)));
      break;
    case LXPCDataTypeObject:
      // A null object stores nothing, so the receiver sees no value under this name.
      xpc_dictionary_set_value(dictionary, name, reinterpret_cast<xpc_object_t>(value.nValue));
      break;
    default:
      break;
  }
}

void SetXPCDictionary(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys,
                      const LList<LXPCDataListable>& values) {
  for (const LXPCDataListable* value = values.GetHead(); value != nullptr; value = value->next) {
    LXPCPackValue(dictionary, keys, *value);
  }
}

namespace {

// The transport type that a key's kind reads; an object key takes any value.
xpc_type_t TransportTypeOf(LXPCDataType type) {
  switch (type) {
    case LXPCDataTypeBool:
      return XPC_TYPE_BOOL;
    case LXPCDataTypeInt64:
      return XPC_TYPE_INT64;
    case LXPCDataTypeUInt64:
      return XPC_TYPE_UINT64;
    case LXPCDataTypeDouble:
      return XPC_TYPE_DOUBLE;
    case LXPCDataTypeDate:
      return XPC_TYPE_DATE;
    case LXPCDataTypeData:
      return XPC_TYPE_DATA;
    case LXPCDataTypeUUID:
      return XPC_TYPE_UUID;
    case LXPCDataTypeString:
      return XPC_TYPE_STRING;
    case LXPCDataTypeFileDescriptor:
      return XPC_TYPE_FD;
    default:
      // Null means no type check. Object keys rely on this; a type with no case in ReadXPCValue's
      // switch also gets here, and is turned down there.
      return nullptr;
  }
}

}  // namespace

namespace {

void Fill(LXPCData& out, uint64_t value, uint64_t size) {
  out.nValue = value;
  out.nSize = size;
}

}  // namespace

// On false, `out` must be discarded: an unsupported key type is noticed only after the name and
// type have been written.
bool ReadXPCValue(xpc_object_t dictionary, const LXPCDictionaryKey& key, LXPCData& out) {
  const char* name = key.szName;
  xpc_object_t found = xpc_dictionary_get_value(dictionary, name);
  if (found == nullptr) return false;
  // A value of another kind than the key's is not this key's value: a peer cannot make the
  // receiver read a number as an address, or a missing string as an empty one.
  xpc_type_t expected = TransportTypeOf(key.eType);
  if (expected != nullptr && xpc_get_type(found) != expected) return false;
  LXPCCopyName(out.szName, name);
  out.eType = key.eType;
  switch (key.eType) {
    case LXPCDataTypeBool:
      Fill(out, xpc_dictionary_get_bool(dictionary, name) ? 1 : 0, 0);
      break;
    case LXPCDataTypeInt64:
      Fill(out, static_cast<uint64_t>(xpc_dictionary_get_int64(dictionary, name)), 0);
      break;
    case LXPCDataTypeUInt64:
      Fill(out, xpc_dictionary_get_uint64(dictionary, name), 0);
      break;
    case LXPCDataTypeDouble:
      out.dValue = xpc_dictionary_get_double(dictionary, name);
      break;
    case LXPCDataTypeDate:
      Fill(out, static_cast<uint64_t>(xpc_dictionary_get_date(dictionary, name)), 0);
      break;
    case LXPCDataTypeData: {
      size_t length = 0;
      // The address points into the dictionary's own storage, as do the UUID and string ones
      // below, so it is valid only while the dictionary lives.
      const void* bytes = xpc_dictionary_get_data(dictionary, name, &length);
      Fill(out, reinterpret_cast<uint64_t>(bytes), length);
      break;
    }
    case LXPCDataTypeUUID:
      Fill(out, reinterpret_cast<uint64_t>(xpc_dictionary_get_uuid(dictionary, name)), 0);
      break;
    case LXPCDataTypeString:
      Fill(out, reinterpret_cast<uint64_t>(xpc_dictionary_get_string(dictionary, name)), 0);
      break;
    case LXPCDataTypeFileDescriptor:
      // Each read makes a new descriptor that the receiver has to close. Widening through int64_t
      // keeps a failed -1 recognisable: it is stored as all one bits, and its low 32 bits cast
      // back to -1.
      Fill(out, static_cast<uint64_t>(static_cast<int64_t>(xpc_dictionary_dup_fd(dictionary, name))), 0);
      break;
    case LXPCDataTypeObject:
      // The object is not retained here; whoever keeps it beyond the dictionary's life must take a
      // reference.
      Fill(out, reinterpret_cast<uint64_t>(found), 0);
      break;
    default:
      return false;
  }
  return true;
}

void GetXPCDictionary(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys,
                      LList<LXPCDataListable>& values) {
  for (const LXPCDictionaryKeyListable* key = keys.GetHead(); key != nullptr; key = key->next) {
    LXPCData value;
    if (!ReadXPCValue(dictionary, *key, value)) continue;
    auto* item = new LXPCDataListable();
    static_cast<LXPCData&>(*item) = value;
    // Adding at the head reverses the key order: keys A, B, C with B absent give the list C, A.
    // Items already in `values` stay behind the new ones.
    values.AddHead(item);
  }
}

void GetXPCValues(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys,
                  std::vector<LXPCData>& values) {
  values.clear();
  for (const LXPCDictionaryKeyListable* key = keys.GetHead(); key != nullptr; key = key->next) {
    // The element is filled in place and removed again when the key has no usable value, so no
    // gaps are left.
    values.emplace_back();
    if (!ReadXPCValue(dictionary, *key, values.back())) values.pop_back();
  }
  std::reverse(values.begin(), values.end());  // the order GetXPCDictionary lists them in
}
