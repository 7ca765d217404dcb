// Dictionaries.
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>

#include "Collections.h"

using pelkin::cf::Cast;

namespace {

// Gate for the public functions that change a dictionary: an immutable one gives null, and the
// callers then do nothing.
PelkinCFDictionary* MutableDictionary(CFMutableDictionaryRef dict) {
  auto* d = pelkin::cf::CastMutable<PelkinCFDictionary>(dict);
  return d != nullptr && d->is_mutable ? d : nullptr;
}

// Stands in for the retain callback of keys. The copy carries a reference that the ordinary
// release callback later gives back, and a mutable string is frozen at its text on insertion.
const void* CopyStringKey(CFAllocatorRef, const void* value) {
  return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(value));
}

// Entries go through Set so that the new dictionary takes its own references with the same
// callbacks and builds its own index. Insertion order carries over, and the caller owns the
// result.
PelkinCFDictionary* CopyOf(const PelkinCFDictionary& source, bool is_mutable) {
  auto* copy = new PelkinCFDictionary(&source.key_callbacks, &source.value_callbacks, is_mutable);
  for (const auto& entry : source.entries) copy->Set(entry.key, entry.value);
  return copy;
}

}  // namespace

// The callback tables are copied, so the caller's structures need not outlive this call. A null
// table becomes one with every callback null, which means no ownership and comparison by address.
PelkinCFDictionary::PelkinCFDictionary(const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb,
                                       bool is_mutable_dictionary)
    : Object(kTypeID),
      key_callbacks(kcb != nullptr ? *kcb : CFDictionaryKeyCallBacks{}),
      value_callbacks(vcb != nullptr ? *vcb : CFDictionaryValueCallBacks{}),
      is_mutable(is_mutable_dictionary) {}

PelkinCFDictionary::~PelkinCFDictionary() { Clear(); }

// Without a hash callback the address is the hash, matching the comparison by address in Find.
// Keys that the equal callback calls equal must hash alike, or Find will miss them.
CFHashCode PelkinCFDictionary::HashKey(const void* key) const {
  return key_callbacks.hash != nullptr ? key_callbacks.hash(key) : reinterpret_cast<CFHashCode>(key);
}

// Only entries with the same hash are compared, address first and then the equal callback, so
// colliding keys stay distinct. The index stores positions in the entry list, which must be
// current whenever this runs.
long PelkinCFDictionary::Find(const void* key) const {
  const auto [begin, end] = index_.equal_range(HashKey(key));
  for (auto it = begin; it != end; ++it) {
    const void* held = entries[it->second].key;
    if (held == key || (key_callbacks.equal != nullptr && key_callbacks.equal(held, key))) {
      return static_cast<long>(it->second);
    }
  }
  return -1;
}

bool PelkinCFDictionary::SameValue(const void* a, const void* b) const {
  return a == b || (value_callbacks.equal != nullptr && value_callbacks.equal(a, b));
}

void PelkinCFDictionary::Set(const void* key, const void* value) {
  // The new value is retained before the old one is released. If both are the same object and the
  // dictionary holds its last reference, the other order would destroy it before it was stored.
  const void* held_value = value_callbacks.retain != nullptr ? value_callbacks.retain(nullptr, value) : value;
  const long found = Find(key);
  if (found >= 0) {
    // The entry keeps its first key; only the value is replaced.
    const void* old = entries[static_cast<size_t>(found)].value;
    entries[static_cast<size_t>(found)].value = held_value;
    if (value_callbacks.release != nullptr) value_callbacks.release(nullptr, old);
    return;
  }
  // The key is retained only when a new entry is made, so a replacement leaves no extra key
  // reference behind.
  const void* held_key = key_callbacks.retain != nullptr ? key_callbacks.retain(nullptr, key) : key;
  entries.push_back({held_key, held_value});
  // The index uses the held key, which may be a different object from the one passed in when the
  // retain callback copies.
  index_.emplace(HashKey(held_key), entries.size() - 1);
}

// Takes a position below the entry count, such as one just returned by Find. Erasing shifts every
// later entry down by one, so the whole index is rebuilt and a removal costs time in proportion to
// the size.
void PelkinCFDictionary::Remove(size_t i) {
  const Entry old = entries[i];
  entries.erase(entries.begin() + static_cast<long>(i));
  Reindex();
  // Releases come last, when the entry list and index agree again, because a release may destroy
  // an object and run further code.
  if (key_callbacks.release != nullptr) key_callbacks.release(nullptr, old.key);
  if (value_callbacks.release != nullptr) value_callbacks.release(nullptr, old.value);
}

// The entries are swapped out before any release, so code run by a release callback sees an empty,
// consistent dictionary. The destructor relies on this to give back the held references.
void PelkinCFDictionary::Clear() {
  std::vector<Entry> old;
  old.swap(entries);
  index_.clear();
  for (const auto& entry : old) {
    if (key_callbacks.release != nullptr) key_callbacks.release(nullptr, entry.key);
    if (value_callbacks.release != nullptr) value_callbacks.release(nullptr, entry.value);
  }
}

// Hashes are computed again from the held keys, so a key must not change its hash while it is in
// the dictionary.
void PelkinCFDictionary::Reindex() {
  index_.clear();
  for (size_t i = 0; i < entries.size(); ++i) index_.emplace(HashKey(entries[i].key), i);
}

// With equal counts and distinct keys, finding each entry in the other dictionary is enough; the
// reverse check is not needed. Order does not matter: {a, b} equals {b, a}. Keys are looked up
// with the other side's callbacks, values compared with this side's.
bool PelkinCFDictionary::Equals(const Object& other) const {
  const auto& o = static_cast<const PelkinCFDictionary&>(other);
  if (entries.size() != o.entries.size()) return false;
  for (const auto& entry : entries) {
    const long found = o.Find(entry.key);
    if (found < 0 || !SameValue(entry.value, o.entries[static_cast<size_t>(found)].value)) return false;
  }
  return true;
}

// Entries print in insertion order, as in "{ a = 1; b = 2; }" for plain text forms, and an empty
// dictionary prints as "{ }". The depth grows by one for nested values.
void PelkinCFDictionary::Describe(std::string& out, bool, int depth) const {
  out += "{";
  for (const auto& entry : entries) {
    out += " ";
    pelkin::cf::DescribeHeld(out, entry.key, key_callbacks.copyDescription, depth + 1);
    out += " = ";
    pelkin::cf::DescribeHeld(out, entry.value, value_callbacks.copyDescription, depth + 1);
    out += ";";
  }
  out += " }";
}

extern "C" {

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,
                                                                pelkin::cf::RetainValue,
                                                                pelkin::cf::ReleaseValue,
                                                                pelkin::cf::CopyValueDescription,
                                                                pelkin::cf::EqualValues,
                                                                pelkin::cf::HashValue};
// Differs from the table above only in how it takes hold of a key: by copying it as a string, so
// keys must be strings.
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0,
                                                                      CopyStringKey,
                                                                      pelkin::cf::ReleaseValue,
                                                                      pelkin::cf::CopyValueDescription,
                                                                      pelkin::cf::EqualValues,
                                                                      pelkin::cf::HashValue};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, pelkin::cf::RetainValue, pelkin::cf::ReleaseValue, pelkin::cf::CopyValueDescription, pelkin::cf::EqualValues};

CFTypeID CFDictionaryGetTypeID(void) { return PelkinCFDictionary::kTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  // Null arrays are accepted only with a count of 0.
  if (numValues < 0 || ((keys == nullptr || values == nullptr) && numValues > 0)) return nullptr;
  auto* dict = new PelkinCFDictionary(keyCallBacks, valueCallBacks, false);
  // Set also resolves duplicate keys: the first key keeps its place and the last value wins, so
  // the count can be lower than numValues.
  for (CFIndex i = 0; i < numValues; ++i) dict->Set(keys[i], values[i]);
  return dict;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) {
  const auto* d = Cast<PelkinCFDictionary>(theDict);
  return d == nullptr ? nullptr : CopyOf(*d, false);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  return new PelkinCFDictionary(keyCallBacks, valueCallBacks, true);
}

// An argument that is not a dictionary yields a new empty one with the CF type callbacks, whereas
// CFDictionaryCreateCopy returns null for it.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict) {
  const auto* d = Cast<PelkinCFDictionary>(theDict);
  if (d == nullptr) {
    return new PelkinCFDictionary(&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks, true);
  }
  return CopyOf(*d, true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  const auto* d = Cast<PelkinCFDictionary>(theDict);
  return d == nullptr ? 0 : static_cast<CFIndex>(d->entries.size());
}

// Tells a missing key apart from a key stored with a null value, which CFDictionaryGetValue
// cannot. The value is borrowed: it is not retained for the caller, and the out pointer is left
// alone on a miss.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value) {
  const auto* d = Cast<PelkinCFDictionary>(theDict);
  if (d == nullptr) return false;
  const long found = d->Find(key);
  if (found < 0) return false;
  if (value != nullptr) *value = d->entries[static_cast<size_t>(found)].value;
  return true;
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const void* value = nullptr;
  return CFDictionaryGetValueIfPresent(theDict, key, &value) ? value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  return CFDictionaryGetValueIfPresent(theDict, key, nullptr);
}

// Values are not indexed, so this scans the entries until one matches.
Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value) {
  const auto* d = Cast<PelkinCFDictionary>(theDict);
  if (d == nullptr) return false;
  for (const auto& entry : d->entries) {
    if (d->SameValue(entry.value, value)) return true;
  }
  return false;
}

// Each array that is not null must have room for the full count. The pointers are borrowed, and
// position i in both arrays belongs to the same entry.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
  const auto* d = Cast<PelkinCFDictionary>(theDict);
  if (d == nullptr) return;
  for (size_t i = 0; i < d->entries.size(); ++i) {
    if (keys != nullptr) keys[i] = d->entries[i].key;
    if (values != nullptr) values[i] = d->entries[i].value;
  }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context) {
  const auto* d = Cast<PelkinCFDictionary>(theDict);
  if (d == nullptr || applier == nullptr) return;
  // The loop goes by index and reads the size on each pass, so it holds no iterator that a change
  // to the entries could invalidate. An applier that removes its own entry moves the next one into
  // its place, and that one is passed over.
  for (size_t i = 0; i < d->entries.size(); ++i) applier(d->entries[i].key, d->entries[i].value, context);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  if (auto* d = MutableDictionary(theDict)) d->Set(key, value);
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  auto* d = MutableDictionary(theDict);
  // The lookup here decides whether to call Set, which then searches again for itself.
  if (d != nullptr && d->Find(key) < 0) d->Set(key, value);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  auto* d = MutableDictionary(theDict);
  if (d != nullptr && d->Find(key) >= 0) d->Set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
  auto* d = MutableDictionary(theDict);
  if (d == nullptr) return;
  const long found = d->Find(key);
  if (found >= 0) d->Remove(static_cast<size_t>(found));
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) {
  if (auto* d = MutableDictionary(theDict)) d->Clear();
}

}  // extern "C"
