// The common base of every value: type, reference count and the hooks CFEqual, CFHash and
// CFCopyDescription dispatch to. Internal to the value layer.
//
// Public reference types are pointers to the classes derived from Object (single,
// non-virtual inheritance, so an Object and its value share one address). Code here turns a
// CFTypeRef back into a class only through Cast<T>, which checks the type first: callers
// routinely pass values of the wrong type, and that must answer null or false, not crash.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <atomic>
#include <string>

namespace pelkin::cf {

enum TypeID : CFTypeID {
  kNotAType = 0,
  kBooleanType = 1,
  kNumberType,
  kStringType,
  kDataType,
  kDateType,
  kUUIDType,
  kURLType,
  kArrayType,
  kDictionaryType,
  kErrorType,
  kBundleType,
  kNullType,
  kLastType = kNullType,
};

// Deeper nesting than this is cut short in descriptions (a mutable container may hold
// itself).
inline constexpr int kMaxDescriptionDepth = 32;

class Object {
public:
  explicit Object(CFTypeID type) : type_(type) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  CFTypeID Type() const { return type_; }

  // Called only with another object of the same type.
  virtual bool Equals(const Object& other) const { return this == &other; }
  virtual CFHashCode Hash() const { return reinterpret_cast<CFHashCode>(this); }
  // Appends the text form. nested is true inside a container or for CFShow, where strings
  // are quoted.
  virtual void Describe(std::string& out, bool nested, int depth) const = 0;

  void Retain() const {
    if (!immortal_) refs_.fetch_add(1, std::memory_order_relaxed);
  }
  // Deletes the object with its last reference.
  void Release() const {
    if (immortal_) return;
    // acq_rel: the deleting thread must see every other owner's writes before the destructor.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  CFIndex RetainCount() const;

  // For constants, before they are published.
  void MakeImmortal() { immortal_ = true; }

private:
  const CFTypeID type_;
  bool immortal_ = false;
  mutable std::atomic<CFIndex> refs_{1};
};

inline const Object* AsObject(CFTypeRef ref) { return static_cast<const Object*>(ref); }

// The value of ref as T when it is one; null otherwise.
template <class T>
const T* Cast(CFTypeRef ref) {
  const Object* object = AsObject(ref);
  return object != nullptr && object->Type() == T::kTypeID ? static_cast<const T*>(object) : nullptr;
}

template <class T>
T* CastMutable(CFTypeRef ref) {
  return const_cast<T*>(Cast<T>(ref));
}

// Text form of any value for descriptions, null included.
void DescribeValue(std::string& out, CFTypeRef value, bool nested, int depth);

// FNV-1a, for hashing bytes.
CFHashCode HashBytes(const void* bytes, size_t length);

}  // namespace pelkin::cf
