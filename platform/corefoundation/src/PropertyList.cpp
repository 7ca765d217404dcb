// Property lists over libplist: values are converted to and from libplist's tree, which reads
// and writes the XML and binary file forms.
#include <CoreFoundation/CFPropertyList.h>

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "BinaryPlistKeys.h"
#include "Collections.h"
#include "DataObject.h"
#include "ErrorObject.h"
#include "NumberObject.h"
#include "StringObject.h"

using pelkin::cf::Cast;

namespace {

// Converts between CoreFoundation values and libplist's node tree, which handles the XML and
// binary forms. Reading goes from bytes to a tree to values through ReadData and Reader; writing
// goes from values to a tree to bytes through Write and Serialize. Both walks recurse with depth 0
// at the root and keep the first failure's reason as text, which the public functions report or
// drop. Validity checks and deep copies reuse these walks without producing bytes. Tree roots are
// held in PlistPtr, so early returns free them.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

constexpr char kCorrupt[] = "The data couldn't be read because it isn't in the correct format.";

// ---- libplist tree to values ----------------------------------------------------------------

class Reader {
public:
  // Options are compared as whole values, not as bits; a value other than the two named here gives
  // immutable results.
  explicit Reader(CFOptionFlags options)
      : mutable_containers_(options == kCFPropertyListMutableContainers ||
                            options == kCFPropertyListMutableContainersAndLeaves),
        mutable_leaves_(options == kCFPropertyListMutableContainersAndLeaves) {}

  // Null means failure, with the reason in error(). The result holds its own copies of text and
  // bytes, so the tree may be freed afterwards.
  CFTypeRef Read(plist_t node, int depth);
  const std::string& error() const { return error_; }

private:
  // Keeps the first reason, so the innermost failure is not overwritten as the recursion unwinds.
  // Returns null so that callers can return it directly.
  CFTypeRef Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return nullptr;
  }
  CFTypeRef ReadInteger(plist_t node);
  CFTypeRef ReadArray(plist_t node, int depth);
  CFTypeRef ReadDictionary(plist_t node, int depth);

  const bool mutable_containers_;
  // Affects strings and data; numbers, dates and booleans are built the same way whatever the
  // options.
  const bool mutable_leaves_;
  std::string error_;
};

CFTypeRef Reader::ReadInteger(plist_t node) {
  uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  // Up to 2^63 - 1 the signed and unsigned readings agree, so the sign question below does not
  // arise.
  if (bits <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return PelkinCFNumber::MakeInteger(static_cast<PelkinCFNumber::Int128>(bits));
  }
  // libplist keeps negative and large unsigned integers in the same 64 bits and tells them
  // apart only by its own width flag, which node comparison takes into account: a node made
  // as a plain (signed) integer equals a negative one.
  PlistPtr probe(plist_new_uint(bits));
  const bool is_signed = plist_compare_node_value(node, probe.get()) != 0;
  // With all 64 bits set, the signed reading is -1 and the unsigned one 18446744073709551615. No
  // 64-bit type holds both, hence the 128-bit value.
  const auto value = is_signed ? static_cast<PelkinCFNumber::Int128>(static_cast<int64_t>(bits))
                               : static_cast<PelkinCFNumber::Int128>(bits);
  return PelkinCFNumber::MakeInteger(value);
}

// Fills a mutable array first and copies it into an immutable one unless mutable containers were
// asked for. An element that cannot be read fails the whole array.
CFTypeRef Reader::ReadArray(plist_t node, int depth) {
  const uint32_t count = plist_array_get_size(node);
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (uint32_t i = 0; i < count; ++i) {
    // The item still belongs to the tree and must not be freed here; the value made from it is
    // ours.
    CFTypeRef value = Read(plist_array_get_item(node, i), depth + 1);
    if (value == nullptr) {
      CFRelease(array);
      return nullptr;
    }
    CFArrayAppendValue(array, value);
    // The array has retained the value, so our own reference is dropped.
    CFRelease(value);
  }
  if (mutable_containers_) return array;
  CFArrayRef frozen = CFArrayCreateCopy(nullptr, array);
  CFRelease(array);
  return frozen;
}

CFTypeRef Reader::ReadDictionary(plist_t node, int depth) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  // A missing iterator is acceptable when the dictionary is empty; otherwise its entries could not
  // be read and the dictionary fails.
  bool ok = iter != nullptr || plist_dict_get_size(node) == 0;
  while (ok && iter != nullptr) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node, iter, &key, &item);
    // A null item marks the end of the walk, not an error, so ok stays true.
    if (item == nullptr) {
      free(key);
      break;
    }
    CFStringRef name = key != nullptr ? CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8) : nullptr;
    // libplist allocates the key for the caller, so it is freed once name has been made from it.
    free(key);
    CFTypeRef value = name != nullptr ? Read(item, depth + 1) : nullptr;
    if (name == nullptr) Fail("A dictionary key is not valid UTF-8.");
    if (value != nullptr) CFDictionarySetValue(dict, name, value);
    ok = value != nullptr;
    CFRelease(value);
    CFRelease(name);
  }
  free(iter);
  if (!ok) {
    CFRelease(dict);
    return nullptr;
  }
  // As with arrays, the mutable dictionary is handed out directly or frozen by a copy.
  if (mutable_containers_) return dict;
  CFDictionaryRef frozen = CFDictionaryCreateCopy(nullptr, dict);
  CFRelease(dict);
  return frozen;
}

CFTypeRef Reader::Read(plist_t node, int depth) {
  if (node == nullptr) return Fail(kCorrupt);
  // Bounds the recursion. A node at exactly the maximum depth is still read; the next level down
  // is refused.
  if (depth > kCFPropertyListMaxDepth) return Fail("The property list is nested too deeply.");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0 ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT:
      return ReadInteger(node);
    case PLIST_REAL: {
      double value = 0.0;
      plist_get_real_val(node, &value);
      return PelkinCFNumber::MakeReal(value);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      // The pointer belongs to the node, so the text is copied into the new string below.
      const char* text = plist_get_string_ptr(node, &length);
      const std::string_view view(text == nullptr ? "" : text, text == nullptr ? 0 : length);
      if (!pelkin::cf::IsValidUTF8(view)) return Fail("A string is not valid UTF-8.");
      return new PelkinCFString(std::string(view), mutable_leaves_);
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const auto* bytes = reinterpret_cast<const UInt8*>(plist_get_data_ptr(node, &length));
      std::vector<UInt8> copy;
      // Missing bytes leave copy empty, which yields an empty data object rather than a failure.
      if (bytes != nullptr) copy.assign(bytes, bytes + length);
      return new PelkinCFData(std::move(copy), mutable_leaves_);
    }
    case PLIST_DATE: {
      int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // Both sides count from the start of 2001, so no offset is needed: 10 seconds and 500000
      // microseconds give 10.5.
      return CFDateCreate(nullptr, seconds + microseconds / 1e6);
    }
    case PLIST_ARRAY:
      return ReadArray(node, depth);
    case PLIST_DICT:
      return ReadDictionary(node, depth);
    default:
      // Keys outside a dictionary, archiver UIDs and the like are no property-list values.
      return Fail("The property list holds a value of an unsupported type.");
  }
}

// ---- values to libplist tree ----------------------------------------------------------------

plist_t Write(CFTypeRef value, int depth, std::string& error) {
  // Records the first reason only, as Reader does, and returns null so that a failure is one
  // return statement.
  const auto fail = [&error](const char* why) -> plist_t {
    if (error.empty()) error = why;
    return nullptr;
  };
  if (value == nullptr) return fail("A property list cannot hold null.");
  if (depth > kCFPropertyListMaxDepth) return fail("The property list is nested too deeply.");
  if (const auto* s = Cast<PelkinCFString>(value)) {
    // libplist takes a C string here, so text after a NUL would be lost without notice.
    if (s->text.find('\0') != std::string::npos) return fail("A string holds a NUL character.");
    return plist_new_string(s->text.c_str());
  }
  if (const auto* n = Cast<PelkinCFNumber>(value)) {
    if (n->is_float()) return plist_new_real(n->real());
    // Reader can deliver unsigned values above this limit, but they cannot be written back: 2^63 -
    // 1 passes and 2^63 is refused.
    if (n->integer() > std::numeric_limits<int64_t>::max()) {
      return fail("An integer is too large for the property-list writer.");
    }
    // Negative values travel as their 64-bit two's complement pattern: -1 becomes all ones.
    return plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(n->integer())));
  }
  if (const auto* b = Cast<PelkinCFBoolean>(value)) return plist_new_bool(b->value ? 1 : 0);
  if (const auto* d = Cast<PelkinCFData>(value)) {
    return plist_new_data(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
  }
  if (const auto* date = Cast<PelkinCFDate>(value)) {
    // Rounding down keeps the fraction from going negative: -0.25 splits into -1 second and 750000
    // microseconds, which reads back as -0.25.
    const double whole = std::floor(date->time);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())) {
      return fail("A date is outside the range the property-list writer holds.");
    }
    const auto micro = static_cast<int32_t>(std::lround((date->time - whole) * 1e6));
    // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000, which is held to
    // 999999.
    return plist_new_date(static_cast<int32_t>(whole), std::min(micro, 999999));
  }
  if (const auto* a = Cast<PelkinCFArray>(value)) {
    // Owns the partly built array, so a failing element frees what was appended before it.
    PlistPtr array(plist_new_array());
    for (const void* item : a->values) {
      plist_t node = Write(item, depth + 1, error);
      if (node == nullptr) return nullptr;
      // The array takes over the node, which is why node is a plain pointer and is not freed here.
      plist_array_append_item(array.get(), node);
    }
    // Gives up ownership so that the caller receives a live tree.
    return array.release();
  }
  if (const auto* d = Cast<PelkinCFDictionary>(value)) {
    PlistPtr dict(plist_new_dict());
    for (const auto& entry : d->entries) {
      const auto* key = Cast<PelkinCFString>(entry.key);
      if (key == nullptr) return fail("A dictionary key is not a string.");
      // Keys are passed as C strings too, so "a" NUL "b" would be stored as "a" and could collide
      // with a real "a".
      if (key->text.find('\0') != std::string::npos) return fail("A dictionary key holds a NUL character.");
      plist_t node = Write(entry.value, depth + 1, error);
      if (node == nullptr) return nullptr;
      plist_dict_set_item(dict.get(), key->text.c_str(), node);
    }
    return dict.release();
  }
  // kCFNull ends up here, at the top level or nested, which lets the preferences store use it as
  // its removal marker.
  return fail("The value is of a type property lists cannot hold.");
}

// Reads data of either file form; null with why set on failure.
CFPropertyListRef ReadData(CFDataRef data, CFOptionFlags options, CFPropertyListFormat* format, std::string& why) {
  const auto* d = Cast<PelkinCFData>(data);
  if (d == nullptr || d->bytes.empty()) {
    why = "The property list is empty.";
    return nullptr;
  }
  // libplist takes lengths as 32 bits; a larger size would be cut by the cast below.
  if (d->bytes.size() > std::numeric_limits<uint32_t>::max()) {
    why = "The property list is too large.";
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const char*>(d->bytes.data());
  const auto size = static_cast<uint32_t>(d->bytes.size());
  const bool binary = plist_is_binary(bytes, size) != 0;
  plist_t root = nullptr;
  if (binary) {
    // Checked on the raw bytes before parsing, because the tree hands keys out as C strings and
    // the part after a NUL could no longer be seen.
    if (pelkin::cf::BinaryPlistHasKeyWithNul(d->bytes.data(), d->bytes.size())) {
      why = "A dictionary key holds a NUL character.";
      return nullptr;
    }
    plist_from_bin(bytes, size, &root);
  } else {
    plist_from_xml(bytes, size, &root);
  }
  PlistPtr owned(root);
  if (root == nullptr) {
    why = kCorrupt;
    return nullptr;
  }
  Reader reader(options);
  CFPropertyListRef result = reader.Read(root, 0);
  if (result == nullptr) {
    why = reader.error();
    return nullptr;
  }
  // Set on success alone; after a failure the caller's variable is as it was.
  if (format != nullptr) *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
  return result;
}

// Returns null with why set for another format, for a value Write refuses and when libplist yields
// no bytes.
CFDataRef Serialize(CFPropertyListRef plist, CFPropertyListFormat format, std::string& why) {
  if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) {
    why = "Only the XML and binary property-list forms can be written.";
    return nullptr;
  }
  PlistPtr root(Write(plist, 0, why));
  if (root == nullptr) return nullptr;
  char* bytes = nullptr;
  uint32_t length = 0;
  if (format == kCFPropertyListXMLFormat_v1_0) {
    plist_to_xml(root.get(), &bytes, &length);
  } else {
    plist_to_bin(root.get(), &bytes, &length);
  }
  if (bytes == nullptr) {
    why = "The property list could not be written.";
    return nullptr;
  }
  // Copies the bytes, because the buffer is libplist's and is released just below by the function
  // matching its form.
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), length);
  if (format == kCFPropertyListXMLFormat_v1_0) {
    plist_to_xml_free(bytes);
  } else {
    plist_to_bin_free(bytes);
  }
  return data;
}

}  // namespace

extern "C" {

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xmlData, CFOptionFlags mutabilityOption,
                                                  CFStringRef* errorString) {
  // Cleared first, so that a caller can tell success from failure by this value as well.
  if (errorString != nullptr) *errorString = nullptr;
  std::string why;
  CFPropertyListRef result = ReadData(xmlData, mutabilityOption, nullptr, why);
  if (result == nullptr && errorString != nullptr) *errorString = pelkin::cf::MakeString(why);
  return result;
}

// The reason for a failure is dropped; the caller sees just null.
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef plist) {
  std::string why;
  return Serialize(plist, kCFPropertyListXMLFormat_v1_0, why);
}

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  std::string why;
  CFPropertyListRef result = ReadData(data, options, format, why);
  if (result == nullptr && error != nullptr) {
    *error = pelkin::cf::MakeError(kCFErrorDomainCocoa, kCFPropertyListReadCorruptError, why);
  }
  return result;
}

// The allocator and option flags are accepted but have no effect.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  std::string why;
  CFDataRef data = Serialize(propertyList, format, why);
  if (data == nullptr && error != nullptr) {
    *error = pelkin::cf::MakeError(kCFErrorDomainCocoa, kCFPropertyListWriteStreamError, why);
  }
  return data;
}

// Runs the real conversion and discards the tree, so the answer follows the writer's own rules.
// The cost grows with the size of the value.
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) {
  if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) return false;
  std::string why;
  PlistPtr root(Write(plist, 0, why));
  return root != nullptr;
}

// Copies by writing to a tree and reading it back, so it fails for values Write refuses. Dates are
// rounded to microseconds on the way: 1.23456789 becomes 1.234568.
CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef propertyList,
                                               CFOptionFlags mutabilityOption) {
  std::string why;
  PlistPtr root(Write(propertyList, 0, why));
  if (root == nullptr) return nullptr;
  Reader reader(mutabilityOption);
  return reader.Read(root.get(), 0);
}

}  // extern "C"
