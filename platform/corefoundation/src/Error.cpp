// Error values.
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFError.h>

#include "ErrorObject.h"
#include "StringObject.h"

// An error owns one reference each to its domain and user info, taken in the constructor and given
// back in the destructor. Its fields are constant, so it does not change after creation.
struct PelkinCFError final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kErrorType;
  PelkinCFError(CFStringRef d, CFIndex c, CFDictionaryRef info)
      : Object(kTypeID),
        domain(static_cast<CFStringRef>(CFRetain(d))),
        code(c),
        user_info(static_cast<CFDictionaryRef>(CFRetain(info))) {}
  ~PelkinCFError() override {
    CFRelease(domain);
    CFRelease(user_info);
  }
  // The user info is left out, so two errors with the same code and domain are equal even if their
  // descriptions differ. The hash uses the code alone, which keeps equal errors on equal hashes.
  bool Equals(const Object& other) const override {
    const auto& e = static_cast<const PelkinCFError&>(other);
    return code == e.code && CFEqual(domain, e.domain);
  }
  CFHashCode Hash() const override { return static_cast<CFHashCode>(code); }
  void Describe(std::string& out, bool, int depth) const override {
    out += "Error Domain=";
    out += pelkin::cf::TextOf(domain);
    out += " Code=" + std::to_string(code);
    if (user_info != nullptr) {
      out += " UserInfo=";
      pelkin::cf::DescribeValue(out, user_info, true, depth + 1);
    }
  }

  const CFStringRef domain;
  const CFIndex code;
  const CFDictionaryRef user_info;
};

namespace pelkin::cf {

// Wraps the description in a one-entry user info dictionary, where CFErrorCopyDescription looks
// for it. The caller owns the returned error.
CFErrorRef MakeError(CFErrorDomain domain, CFIndex code, const std::string& description) {
  CFStringRef text = MakeString(description);
  const void* keys[] = {kCFErrorDescriptionKey};
  const void* values[] = {text};
  CFDictionaryRef info =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFErrorRef error = CFErrorCreate(nullptr, domain, code, info);
  // The dictionary has retained the text and the error has retained the dictionary, so the local
  // references are given up here. Without these releases both would leak.
  CFRelease(info);
  CFRelease(text);
  return error;
}

}  // namespace pelkin::cf

extern "C" {

// These constants are set by a call during static initialisation, not at compile time.
const CFErrorDomain kCFErrorDomainPOSIX = CFStringMakeConstantString("NSPOSIXErrorDomain");
const CFErrorDomain kCFErrorDomainOSStatus = CFStringMakeConstantString("NSOSStatusErrorDomain");
const CFErrorDomain kCFErrorDomainCocoa = CFStringMakeConstantString("NSCocoaErrorDomain");
const CFStringRef kCFErrorDescriptionKey = CFStringMakeConstantString("NSDescription");

CFTypeID CFErrorGetTypeID(void) { return PelkinCFError::kTypeID; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFErrorDomain domain, CFIndex code, CFDictionaryRef userInfo) {
  // The domain must be a string, since descriptions later read it as text; anything else gives
  // null.
  if (pelkin::cf::Cast<PelkinCFString>(domain) == nullptr) return nullptr;
  return new PelkinCFError(domain, code, userInfo);
}

// The domain is borrowed and lives as long as the error. CFErrorCopyUserInfo, by contrast, returns
// a reference that the caller must release.
CFErrorDomain CFErrorGetDomain(CFErrorRef err) {
  const auto* e = pelkin::cf::Cast<PelkinCFError>(err);
  return e == nullptr ? nullptr : e->domain;
}

CFIndex CFErrorGetCode(CFErrorRef err) {
  const auto* e = pelkin::cf::Cast<PelkinCFError>(err);
  return e == nullptr ? 0 : e->code;
}

CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err) {
  const auto* e = pelkin::cf::Cast<PelkinCFError>(err);
  if (e == nullptr) return nullptr;
  if (e->user_info != nullptr) return static_cast<CFDictionaryRef>(CFRetain(e->user_info));
  return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

CFStringRef CFErrorCopyDescription(CFErrorRef err) {
  const auto* e = pelkin::cf::Cast<PelkinCFError>(err);
  if (e == nullptr) return nullptr;
  // The cast also rejects a description that is not a string, in which case the generated text
  // below is used.
  const auto* text = pelkin::cf::Cast<PelkinCFString>(CFDictionaryGetValue(e->user_info, kCFErrorDescriptionKey));
  if (text != nullptr) return CFStringCreateCopy(nullptr, text);
  // For domain "D" and code 5 this ends in "(D error 5.)". As with the copied text above, the
  // caller owns the string.
  return pelkin::cf::MakeString("The operation couldn't be completed. (" + std::string(pelkin::cf::TextOf(e->domain)) +
                                " error " + std::to_string(e->code) + ".)");
}

}  // extern "C"
