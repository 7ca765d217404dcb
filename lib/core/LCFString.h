// LCFString: reading a value-layer string as UTF-8 or wide text; LUTF8FromCFString: the same
// as a std::string; LMacNSStringFromString: making a value-layer string from library text.
//
// LCFString borrows its reference: it neither retains nor releases it, so the string must
// outlive the wrapper. The readers are const and may run concurrently on one string.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>

#include "lib/core/LString.h"

class LCFString {
public:
  LCFString() = default;
  explicit LCFString(CFStringRef string) : cfString(string) {}

  CFStringRef GetRef() const { return cfString; }

  // The text as UTF-8; empty for a null reference. The target is emptied first.
  void GetString(LStringLongTemplate<char>& out) const;
  // The same into a buffer of size bytes, cut on a character boundary.
  void GetString(char* out, unsigned long size) const;
  // The text as UTF-32; empty for a null reference.
  void GetString(LStringLongTemplate<wchar_t>& out) const;
  // The same into a buffer of size wide characters, cut to size - 1.
  void GetString(wchar_t* out, unsigned long size) const;

private:
  CFStringRef cfString = nullptr;
};

// The whole text as UTF-8, whatever its length, up to its first NUL character; an empty text
// for a null reference, and nothing for a string that cannot be read as UTF-8 (or a reference
// that is not a string), so that callers can tell that from an empty string.
std::optional<std::string> LUTF8FromCFString(CFStringRef string);

// A new string (the caller releases it) from UTF-8 text. Text that is not valid UTF-8 is tried
// with a cut-off multi-byte character removed, then read as Mac OS Roman. Null text, or text
// that nothing reads, gives an empty string.
CFStringRef LMacNSStringFromString(const char* text);
