/*
 * Converts between CFString and the library's UTF-8 and wide text. The narrow readers go through
 * LUTF8FromCFString, the wide ones through UTF-16, and the fixed-buffer forms convert the whole
 * text before cutting it. The way back tries ever looser readings until one succeeds.
 */
#include "lib/core/LCFString.h"

#include <cstring>
#include <limits>
#include <vector>

#include "lib/core/LCharSetUTF.h"

std::optional<std::string> LUTF8FromCFString(CFStringRef string) {
  if (string == nullptr) return std::string();
  const CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
  // The largest value is refused too, since adding one for the terminator would overflow.
  if (most == kCFNotFound || most == std::numeric_limits<CFIndex>::max()) return std::nullopt;
  std::string text(static_cast<size_t>(most) + 1, '\0');
  if (!CFStringGetCString(string, text.data(), most + 1, kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  // The buffer was sized for the worst case; this trims it to the text.
  text.resize(std::strlen(text.c_str()));
  return text;
}

void LCFString::GetString(LStringLongTemplate<char>& out) const {
  out.Empty();
  // Unreadable text leaves the target empty, the same as an empty string.
  if (const std::optional<std::string> text = LUTF8FromCFString(cfString)) {
    out.Assign(text->c_str(), text->size());
  }
}

void LCFString::GetString(char* out, unsigned long size) const {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (cfString == nullptr) return;
  LStringLongTemplate<char> text;
  GetString(text);
  utf8strlcpy(out, text.GetString(), size);
}

void LCFString::GetString(LStringLongTemplate<wchar_t>& out) const {
  out.Empty();
  if (cfString == nullptr) return;
  const CFIndex units = CFStringGetLength(cfString);
  std::vector<UniChar> raw(static_cast<size_t>(units));
  CFStringGetCharacters(cfString, CFRangeMake(0, units), raw.data());
  std::vector<char16_t> utf16(raw.begin(), raw.end());
  utf16.push_back(0);
  // A UTF-32 text never has more units than its UTF-16 form.
  out.Reserve(static_cast<uint64_t>(units) + 1);
  LCopyUTF32FromUnicode(out.GetBuffer(), utf16.data(), out.GetCapacity());
  out.SetLength(LStringLength(out.GetBuffer()));
}

void LCFString::GetString(wchar_t* out, unsigned long size) const {
  if (out == nullptr || size == 0) return;
  out[0] = L'\0';
  if (cfString == nullptr) return;
  LStringLongTemplate<wchar_t> text;
  GetString(text);
  // One place is kept for the terminator: size 4 copies at most 3 characters.
  const size_t n = text.GetLength() < size - 1 ? text.GetLength() : size - 1;
  std::memcpy(out, text.GetString(), n * sizeof(wchar_t));
  out[n] = L'\0';
}

CFStringRef LMacNSStringFromString(const char* text) {
  if (text == nullptr) return CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
  if (CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8)) return s;

  // A name cut to a 260-byte buffer may end inside a multi-byte character: drop that tail.
  char copy[260];
  size_t n = std::strlen(text);
  if (n > sizeof copy - 1) n = sizeof copy - 1;
  std::memcpy(copy, text, n);
  while (n > 0 && static_cast<unsigned char>(copy[n - 1]) >= 0x80) --n;
  copy[n] = '\0';
  // Text made only of high bytes is stripped to nothing; skipping it here lets the Mac OS Roman
  // reading below have it instead of returning an empty string.
  if (n > 0) {
    if (CFStringRef s = CFStringCreateWithCString(nullptr, copy, kCFStringEncodingUTF8)) return s;
  }
  // The full text comes first, so the shortened copy is used only if that fails.
  for (const char* candidate : {text, static_cast<const char*>(copy)}) {
    if (CFStringRef s = CFStringCreateWithCString(nullptr, candidate, kCFStringEncodingMacRoman)) {
      return s;
    }
  }
  return CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
}
