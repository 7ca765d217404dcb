// The object model's public entry points: reference counting, equality, hashing, type names
// and descriptions.
#include <CoreFoundation/CFBase.h>

#include <cstdio>
#include <limits>

#include "Object.h"
#include "StringObject.h"

using pelkin::cf::AsObject;

namespace pelkin::cf {

CFIndex Object::RetainCount() const {
  // Constants report a count no program reaches, as callers only compare it.
  if (immortal_) return std::numeric_limits<CFIndex>::max();
  // This is a snapshot: another thread may retain or release right after, so no decision about
  // lifetime can rest on it.
  return refs_.load(std::memory_order_relaxed);
}

// Equal values must arrive as equal bytes. A caller whose equal values can differ in their bits
// has to settle those first, as PelkinCFNumber::Hash does for NaN.
CFHashCode HashBytes(const void* bytes, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 1099511628211ull;
  }
  return static_cast<CFHashCode>(hash);
}

void DescribeValue(std::string& out, CFTypeRef value, bool nested, int depth) {
  if (value == nullptr) {
    out += "(null)";
  } else if (depth > kMaxDescriptionDepth) {
    // Depth starts at 0 in the callers below, so levels 0 to 32 are described and a value at 33
    // becomes dots.
    out += "...";
  } else {
    AsObject(value)->Describe(out, nested, depth);
  }
}

}  // namespace pelkin::cf

struct PelkinCFNull final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kNullType;
  PelkinCFNull() : Object(kTypeID) { MakeImmortal(); }
  // CFEqual has already compared the types, and one null is as good as another.
  bool Equals(const Object&) const override { return true; }
  CFHashCode Hash() const override { return 0x6e756c6c; }
  void Describe(std::string& out, bool, int) const override { out += "<null>"; }
};

extern "C" {

// The four allocator constants are the same null pointer, so code cannot tell them apart.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = nullptr;
const CFAllocatorRef kCFAllocatorMalloc = nullptr;
const CFAllocatorRef kCFAllocatorNull = nullptr;
// Constants are never destroyed, so values used during exit stay whole.
const CFNullRef kCFNull = new PelkinCFNull;

CFAllocatorRef CFGetAllocator(CFTypeRef) { return nullptr; }

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf != nullptr) AsObject(cf)->Retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf != nullptr) AsObject(cf)->Release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return cf == nullptr ? 0 : AsObject(cf)->RetainCount(); }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  // A value equals itself without a call to Equals, but null does not equal null.
  if (cf1 == cf2) return cf1 != nullptr;
  if (cf1 == nullptr || cf2 == nullptr) return false;
  const auto* a = AsObject(cf1);
  const auto* b = AsObject(cf2);
  // The type test must come first, as an override of Equals may cast its argument without
  // checking.
  return a->Type() == b->Type() && a->Equals(*b);
}

CFHashCode CFHash(CFTypeRef cf) { return cf == nullptr ? 0 : AsObject(cf)->Hash(); }

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? pelkin::cf::kNotAType : AsObject(cf)->Type(); }

CFTypeID CFNullGetTypeID(void) { return pelkin::cf::kNullType; }

CFStringRef CFCopyTypeIDDescription(CFTypeID type_id) {
  // Indexed by TypeID, so the order must follow the enum in Object.h: kNumberType is 2 and gives
  // "CFNumber". A new type needs its name at the matching position.
  static constexpr const char* kNames[] = {
      nullptr, "CFBoolean", "CFNumber",     "CFString", "CFData",   "CFDate", "CFUUID",
      "CFURL", "CFArray",   "CFDictionary", "CFError",  "CFBundle", "CFNull",
  };
  if (type_id == pelkin::cf::kNotAType || type_id > pelkin::cf::kLastType) return nullptr;
  return pelkin::cf::MakeString(kNames[type_id]);
}

CFStringRef CFCopyDescription(CFTypeRef cf) {
  // Null gives null here, whereas CFShow prints "(null)".
  if (cf == nullptr) return nullptr;
  std::string text;
  pelkin::cf::DescribeValue(text, cf, false, 0);
  return pelkin::cf::MakeString(std::move(text));
}

void CFShow(CFTypeRef obj) {
  std::string text;
  pelkin::cf::DescribeValue(text, obj, true, 0);
  text.push_back('\n');
  // Written by length, so a zero byte inside the text does not end the output.
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

}  // extern "C"
