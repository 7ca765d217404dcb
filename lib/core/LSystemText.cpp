// Text helpers of the system utilities.
#include "lib/core/LSystemText.h"

#include <cstdlib>
#include <cstring>
#include <vector>

int wstrcmp(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : -1;
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (*a != *b) return -1;
  }
  return 0;
}

// Cuts the caller's buffer in place; text without a tab stays as it is.
void LStripFromFirstTabToEnd(char* text) {
  if (text == nullptr) return;
  char* tab = std::strchr(text, '\t');
  if (tab != nullptr) *tab = 0;
}

void LPrepareForDisplay(char* out, const char* text) {
  if (out == nullptr) return;
  size_t kept = 0;
  // The limit of 259 leaves room for the terminator, so out must hold 260 bytes. A null text gives
  // an empty result.
  for (const char* p = text; p != nullptr && *p != 0 && kept < 259; ++p) {
    if (*p == '&') {
      // A single '&' is dropped and a double one becomes one: "&File" gives "File", "A && B" gives
      // "A & B". An '&' at the very end is followed by the terminator and is dropped as well.
      if (p[1] != '&') continue;
      ++p;
    }
    out[kept++] = *p;
  }
  out[kept] = 0;
}

void LPrepareForMenuItem(char* out, const char* text) {
  // The copy comes first so that the tab is cut in out and the source stays untouched:
  // "&Open\tCtrl+O" ends as "Open".
  LPrepareForDisplay(out, text);
  LStripFromFirstTabToEnd(out);
}

// The caller owns the returned string and must release it, also when it is the empty one that
// stands in for a null text or a failed creation.
CFStringRef LMacNSStringFromUnicodeString(const char16_t* text) {
  CFStringRef string = nullptr;
  if (text != nullptr) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    string = CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(text), CFIndex(length));
  }
  return string != nullptr ? string : CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8);
}

bool LParseBundleVersion(const char* version, int& major, int& minor) {
  major = minor = 0;
  if (version == nullptr) return false;
  const char* p = version;
  if (*p == 'V') {
    const char* space = std::strchr(p, ' ');
    // Skips a leading word: "Version 3.1" is read from "3.1" and gives 3 and 1. Without a space
    // only the 'V' is skipped, so "V3.1" gives the same.
    p = space != nullptr ? space + 1 : p + 1;
  }
  char* end = nullptr;
  major = int(std::strtol(p, &end, 10));
  const char* dot = std::strchr(p, '.');
  // With no dot the minor number keeps the 0 set at the start.
  if (dot != nullptr) minor = int(std::strtol(dot + 1, nullptr, 10));
  return true;
}

bool LCFBundle::GetVersionNumber(int& major, int& minor) const {
  major = minor = 0;
  if (pBundle == nullptr) return false;
  CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(pBundle, kCFBundleVersionKey);
  // A property list value can be of another type, so the type is checked before the cast. The
  // value belongs to the bundle and is not released here.
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return false;
  char text[260];
  if (!CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8)) {
    return false;
  }
  return LParseBundleVersion(text, major, minor);
}
