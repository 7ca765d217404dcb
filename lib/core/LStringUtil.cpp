/*
 * Searches, parses, prints and trims C strings without allocating memory: results go into the
 * caller's buffer, into the text itself, or back as a pointer or number. The narrow and wide forms
 * of the search and of the hex parser share one template each, and ltoa and itoa share Print32.
 * Functions that take an output size keep one byte of it for the terminator.
 */
#include "lib/core/LStringUtil.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "lib/core/LString.h"

namespace {

// The cast matters: toupper is undefined for negative values other than EOF, and a plain char
// above 127 may be negative.
int Upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }
wint_t Upper(wchar_t c) { return std::towupper(static_cast<wint_t>(c)); }

template <typename T>
const T* FindNoCase(const T* haystack, const T* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  const size_t hayLength = LStringLength(haystack);
  const size_t needleLength = LStringLength(needle);
  if (needleLength > hayLength) return nullptr;
  // Stopping at the last start that leaves room for the whole needle keeps haystack[start + i]
  // inside the text.
  for (size_t start = 0; start + needleLength <= hayLength; ++start) {
    size_t i = 0;
    while (i < needleLength && Upper(haystack[start + i]) == Upper(needle[i])) ++i;
    if (i == needleLength) return haystack + start;
  }
  return nullptr;
}

template <typename T>
uint32_t ParseHex(const T* text) {
  uint32_t value = 0;
  if (text == nullptr) return 0;
  for (; *text != T(0); ++text) {
    uint32_t digit;
    if (*text >= T('0') && *text <= T('9')) {
      digit = uint32_t(*text - T('0'));
    } else if (*text >= T('a') && *text <= T('f')) {
      digit = uint32_t(*text - T('a')) + 10;
    } else if (*text >= T('A') && *text <= T('F')) {
      digit = uint32_t(*text - T('A')) + 10;
    } else {
      break;
    }
    // Unsigned arithmetic drops the top digits on overflow: "123456789" gives 0x23456789. "1fZ"
    // gives 1 * 16 + 15 = 31 and stops at Z.
    value = value * 16 + digit;
  }
  return value;
}

char* Print32(long value, char* out, int radix) {
  // Cutting to 32 bits first makes 4294967297 print as 1. -1 prints as ffffffff in hexadecimal,
  // and the decimal branch converts back to a signed value.
  const uint32_t low = static_cast<uint32_t>(value);
  if (radix == 16) {
    std::sprintf(out, "%x", low);
  } else if (radix == 8) {
    std::sprintf(out, "%o", low);
  } else {
    std::sprintf(out, "%d", static_cast<int32_t>(low));
  }
  return out;
}

}  // namespace

char* tstristr(char* haystack, const char* needle) { return const_cast<char*>(FindNoCase<char>(haystack, needle)); }
const char* tstristr(const char* haystack, const char* needle) { return FindNoCase<char>(haystack, needle); }
wchar_t* tstristr(wchar_t* haystack, const wchar_t* needle) {
  return const_cast<wchar_t*>(FindNoCase<wchar_t>(haystack, needle));
}
const wchar_t* tstristr(const wchar_t* haystack, const wchar_t* needle) {
  return FindNoCase<wchar_t>(haystack, needle);
}

int tstrcmpend(const char* text, const char* suffix) {
  const size_t textLength = std::strlen(text);
  const size_t suffixLength = std::strlen(suffix);
  // strcmp can return a negative value too, so -1 does not prove that text was too short. Neither
  // argument may be null.
  if (textLength < suffixLength) return -1;
  return std::strcmp(text + textLength - suffixLength, suffix);
}

bool ttosize_t(const char* text, size_t& value) { return text != nullptr && std::sscanf(text, "%zu", &value) == 1; }

uint32_t atoh(const char* text) { return ParseHex(text); }
uint32_t wtoh(const wchar_t* text) { return ParseHex(text); }

char* strlwr(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = char(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

char* strupr(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* ltoa(long value, char* out, int radix) { return Print32(value, out, radix); }
char* itoa(long value, char* out, int radix) { return Print32(value, out, radix); }

char* _i64toa(long long value, char* out, int radix) {
  if (radix == 16) {
    std::sprintf(out, "%llx", static_cast<unsigned long long>(value));
  } else if (radix == 8) {
    std::sprintf(out, "%llo", static_cast<unsigned long long>(value));
  } else {
    std::sprintf(out, "%lld", value);
  }
  return out;
}

char* _ui64toa(unsigned long long value, char* out, int radix) {
  if (radix == 16) {
    std::sprintf(out, "%llx", value);
  } else if (radix == 8) {
    std::sprintf(out, "%llo", value);
  } else {
    std::sprintf(out, "%llu", value);
  }
  return out;
}

bool LStringFindTextField(const char* text, const char* start, const char* end, char* out, size_t outSize) {
  if (outSize == 0) return false;
  // Emptied before the remaining checks, so that each false return below leaves a valid empty
  // string.
  out[0] = '\0';
  if (text == nullptr || start == nullptr) return false;
  const char* found = std::strstr(text, start);
  if (found == nullptr) return false;
  const char* from = found + std::strlen(start);
  // The search for end begins behind start, so an earlier occurrence of end is ignored.
  const char* stop = (end != nullptr && *end != '\0') ? std::strstr(from, end) : nullptr;
  size_t n = stop != nullptr ? size_t(stop - from) : std::strlen(from);
  if (n > outSize - 1) n = outSize - 1;
  std::memcpy(out, from, n);
  out[n] = '\0';
  return true;
}

bool LRemoveHTTPItem(const char* name, char* query) {
  if (name == nullptr || query == nullptr) return false;
  char key[262];
  std::snprintf(key, sizeof key, "%s=", name);
  const size_t keyLength = std::strlen(key);
  // The key must begin an item: at the start of the query or right after an '&'. A plain
  // substring search would also hit the tail of a longer name and cut into its neighbour.
  char* found = nullptr;
  // A rejected hit moves the search on by one character: for "b" in "ab=1&b=2" the hit inside
  // "ab=" is passed over and the one after '&' is taken. Later items of the same name stay.
  for (char* p = std::strstr(query, key); p != nullptr; p = std::strstr(p + 1, key)) {
    if (p == query || p[-1] == '&') {
      found = p;
      break;
    }
  }
  if (found == nullptr) return false;
  // A later item is cut from its own '&'. The first item has none, so the '&' behind it stays:
  // removing a from "a=1&b=2" leaves "&b=2".
  char* from = found == query ? found : found - 1;
  char* rest = std::strchr(found + keyLength, '&');
  if (rest == nullptr) {
    *from = '\0';
  } else {
    // Source and destination overlap, hence memmove; the extra 1 moves the terminator too.
    std::memmove(from, rest, std::strlen(rest) + 1);
  }
  return true;
}

void LStringRemoveAmpersand(char* out, const char* in, size_t outSize) {
  if (outSize == 0) return;
  size_t n = 0;
  for (const char* p = in; p != nullptr && *p != '\0' && n + 1 < outSize; ++p) {
    if (*p == '&') {
      // An '&' at the very end is dropped as well, since p[1] is then the terminator. "&&&Open&"
      // becomes "&Open": the pair gives one '&' and the third is skipped.
      if (p[1] != '&') continue;
      ++p;  // "&&" stands for one '&'
    }
    out[n++] = *p;
  }
  out[n] = '\0';
}

void LStringRemoveAmpersandAllLocalization(char* out, const char* in, size_t outSize) {
  LStringRemoveAmpersand(out, in, outSize);
}

void LStringRemoveJPStyleAmpersand(char* out, const char* in, size_t outSize) {
  if (outSize == 0) return;
  size_t n = 0;
  for (const char* p = in; p != nullptr && *p != '\0' && n + 1 < outSize; ++p) {
    if (p[0] == '(' && p[1] == '&') {
      const char* close = std::strchr(p + 2, ')');
      if (close == nullptr) break;  // an unclosed group runs to the end
      // Leaves p on the ')' so that the loop's own step moves past it. An '&' without '(' before
      // it is copied as it stands.
      p = close;
      continue;
    }
    out[n++] = *p;
  }
  out[n] = '\0';
}
