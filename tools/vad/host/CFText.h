// Small conversions between the value layer's strings and std::string for the host's messages.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "lib/core/LCFString.h"

// The text of string; empty for a null string and for one that cannot be read as UTF-8.
inline std::string CFText(CFStringRef string) { return LUTF8FromCFString(string).value_or(std::string()); }

// Owns one reference of a value-layer object.
template <typename T>
class CFOwned {
public:
  explicit CFOwned(T ref = nullptr) : ref_(ref) {}
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
  ~CFOwned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

private:
  T ref_;
};

inline CFStringRef CFMakeString(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}
