// Helpers shared by the value layer's tests.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace pelkin::cf::testing {

// Owns one reference and releases it at scope end.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T value) : value_(value) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  ~Ref() {
    if (value_ != nullptr) CFRelease(value_);
  }
  T get() const { return value_; }
  operator T() const { return value_; }
  // Gives a call that returns through a pointer a place to store its result. The value held before
  // is not released, so the Ref must be empty at this point.
  T* out() { return &value_; }

 private:
  T value_ = nullptr;
};

inline std::string Text(CFStringRef string) {
  // A std::string cannot be built from a null pointer, so null and text without a direct UTF-8
  // pointer become markers that a failed comparison can print.
  if (string == nullptr) return "<null>";
  const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
  return direct != nullptr ? direct : "<no text>";
}

inline CFStringRef MakeString(const char* utf8) {
  return CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8);
}

inline std::string Describe(CFTypeRef value) {
  Ref<CFStringRef> text(CFCopyDescription(value));
  return Text(text);
}

}  // namespace pelkin::cf::testing
