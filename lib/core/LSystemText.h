// Small text helpers of the system utilities: wide comparison, menu and display texts, and
// strings for the value layer.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cwchar>

// 0 when the texts agree up to the end of the shorter one, -1 at the first difference.
int wstrcmp(const wchar_t* a, const wchar_t* b);
void LStripFromFirstTabToEnd(char* text);
// Copies at most 259 characters into out (260 bytes), dropping single '&' and turning "&&"
// into '&'.
void LPrepareForDisplay(char* out, const char* text);
// The same, ended at the first tab.
void LPrepareForMenuItem(char* out, const char* text);
// A string from UTF-16 text up to its terminator; an empty string for null or on failure.
// The caller releases it.
CFStringRef LMacNSStringFromUnicodeString(const char16_t* text);

// A bundle's version numbers: "V 2.10" gives 2 and 10 (a leading 'V' is read from after the
// first space), "3" gives 3 and 0. False for a null text.
bool LParseBundleVersion(const char* version, int& major, int& minor);

// A borrowed bundle reference with the library's queries.
class LCFBundle {
public:
  explicit LCFBundle(CFBundleRef bundle) : pBundle(bundle) {}
  // From the bundle's version key; false when it has none.
  bool GetVersionNumber(int& major, int& minor) const;

private:
  CFBundleRef pBundle;
};
