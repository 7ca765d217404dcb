// Small wrappers of value-layer objects used by the system utilities: UTF-16 text handed over
// as a string, a dictionary's nested dictionaries, and whether a URL names a folder.
//
// Each borrows what it wraps (no retain, no release); the wrapped object must outlive it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include "lib/core/LString.h"

class LUnicodeString {
public:
  explicit LUnicodeString(const char16_t* text) : pText(text) {}
  // The held text up to its terminator, as UTF-8 or UTF-32; empty for null text.
  void GetString(LStringLongTemplate<char>& out) const;
  void GetString(LStringLongTemplate<wchar_t>& out) const;

private:
  const char16_t* pText;
};

class LCFDictionary {
public:
  explicit LCFDictionary(CFDictionaryRef dictionary) : pDictionary(dictionary) {}
  // The value under the UTF-8 key when it is a dictionary (not retained); null otherwise.
  CFDictionaryRef GetValueAsDictionary(const char* key) const;

private:
  CFDictionaryRef pDictionary;
};

class LCFURL {
public:
  explicit LCFURL(CFURLRef url) : pURL(url) {}
  // The URL names an existing folder; false for a null URL.
  bool IsFolder() const;

private:
  CFURLRef pURL;
};
