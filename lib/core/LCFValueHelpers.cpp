// LUnicodeString, LCFDictionary and LCFURL.
#include "lib/core/LCFValueHelpers.h"

#include <sys/stat.h>

#include "lib/core/LCFString.h"
#include "lib/core/LSystemText.h"

namespace {

// The terminator is not part of the text: taken along, it would end every converted string in
// a NUL character that callers compare and display.
CFStringRef StringOf(const char16_t* text) { return LMacNSStringFromUnicodeString(text); }

}  // namespace

void LUnicodeString::GetString(LStringLongTemplate<char>& out) const {
  CFStringRef string = StringOf(pText);
  LCFString(string).GetString(out);
  CFRelease(string);
}

void LUnicodeString::GetString(LStringLongTemplate<wchar_t>& out) const {
  CFStringRef string = StringOf(pText);
  LCFString(string).GetString(out);
  CFRelease(string);
}

CFDictionaryRef LCFDictionary::GetValueAsDictionary(const char* key) const {
  if (pDictionary == nullptr || key == nullptr) return nullptr;
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  if (name == nullptr) return nullptr;
  const void* value = CFDictionaryGetValue(pDictionary, name);
  CFRelease(name);
  // A value of another type handed out as a dictionary would be read as one.
  if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) return nullptr;
  return static_cast<CFDictionaryRef>(value);
}

bool LCFURL::IsFolder() const {
  if (pURL == nullptr) return false;
  char path[4096];
  if (!CFURLGetFileSystemRepresentation(pURL, true, reinterpret_cast<UInt8*>(path), sizeof path)) {
    return false;
  }
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
