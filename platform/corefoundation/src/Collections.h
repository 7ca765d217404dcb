// The array and dictionary values. Internal.
//
// Both hold raw pointers governed by their callbacks; with the CF type callbacks every held
// value carries one reference owned by the container.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>

#include <unordered_map>
#include <vector>

#include "Object.h"

namespace pelkin::cf {

// The callbacks of the CF type tables; descriptions recognise them to print nested values.
const void* RetainValue(CFAllocatorRef, const void* value);
void ReleaseValue(CFAllocatorRef, const void* value);
CFStringRef CopyValueDescription(const void* value);
Boolean EqualValues(const void* a, const void* b);
CFHashCode HashValue(const void* value);

// Text form of one held value under the given description callback.
void DescribeHeld(std::string& out, const void* value, CFStringRef (*describe)(const void*), int depth);

}  // namespace pelkin::cf

struct PelkinCFArray final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kArrayType;
  PelkinCFArray(const CFArrayCallBacks* callbacks, bool is_mutable_array);
  ~PelkinCFArray() override;
  bool Equals(const Object& other) const override;
  CFHashCode Hash() const override { return values.size(); }
  void Describe(std::string& out, bool nested, int depth) const override;

  const void* Hold(const void* value) const;
  void Drop(const void* value) const;
  bool Same(const void* a, const void* b) const;

  const CFArrayCallBacks callbacks;
  std::vector<const void*> values;
  const bool is_mutable;
};

struct PelkinCFDictionary final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kDictionaryType;
  PelkinCFDictionary(const CFDictionaryKeyCallBacks* key_callbacks, const CFDictionaryValueCallBacks* value_callbacks,
                     bool is_mutable_dictionary);
  ~PelkinCFDictionary() override;
  bool Equals(const Object& other) const override;
  CFHashCode Hash() const override { return entries.size(); }
  void Describe(std::string& out, bool nested, int depth) const override;

  // Index of the entry of key, or -1.
  long Find(const void* key) const;
  void Set(const void* key, const void* value);
  void Remove(size_t index);
  void Clear();
  bool SameValue(const void* a, const void* b) const;

  struct Entry {
    const void* key;
    const void* value;
  };

  const CFDictionaryKeyCallBacks key_callbacks;
  const CFDictionaryValueCallBacks value_callbacks;
  std::vector<Entry> entries;  // in order of first insertion
  const bool is_mutable;

private:
  CFHashCode HashKey(const void* key) const;
  void Reindex();
  std::unordered_multimap<CFHashCode, size_t> index_;
};
