// Small string utilities over NUL-terminated C strings: case-insensitive search, suffix test,
// number parsing and printing, text fields, query-string items and menu ampersands.
//
// Fixed output buffers are protected by their explicit sizes: output that does not fit is cut
// without notice. Functions that print numbers without a size ("ltoa" and friends) leave the
// sizing to the caller: 12 bytes hold any 32-bit form, 23 any 64-bit form.
#pragma once

#include <cstddef>
#include <cstdint>

// First position of needle in haystack comparing upper-cased characters; null when absent or
// when the needle is longer than the haystack. An empty needle matches at the start.
char* tstristr(char* haystack, const char* needle);
const char* tstristr(const char* haystack, const char* needle);
wchar_t* tstristr(wchar_t* haystack, const wchar_t* needle);
const wchar_t* tstristr(const wchar_t* haystack, const wchar_t* needle);

// -1 when text is shorter than suffix, else strcmp of text's tail with suffix (0: ends with it).
int tstrcmpend(const char* text, const char* suffix);

// Parses with "%zu"; true exactly when one value was read.
bool ttosize_t(const char* text, size_t& value);

// Hexadecimal digits from the first character up to the first other one; no prefix, no sign;
// the 32-bit value wraps on overflow.
uint32_t atoh(const char* text);
uint32_t wtoh(const wchar_t* text);

// In-place case conversion (bytes through tolower/toupper); return their argument.
char* strlwr(char* text);
char* strupr(char* text);

// The low 32 bits of value: "%x" for radix 16, "%o" for radix 8, "%d" for any other radix.
char* ltoa(long value, char* out, int radix);
char* itoa(long value, char* out, int radix);
// 64-bit forms: "%llx", "%llo", and "%lld" or "%llu".
char* _i64toa(long long value, char* out, int radix);
char* _ui64toa(unsigned long long value, char* out, int radix);

// Copies what follows the first occurrence of start in text, up to the first occurrence of end
// after it (a null or empty end: up to the text's end), at most outSize - 1 characters.
// False, with out emptied, when start does not occur.
bool LStringFindTextField(const char* text, const char* start, const char* end, char* out, size_t outSize);

// Removes the item "name=..." from a query string in place, together with the '&' before it
// unless it is the first item. Only whole item names match ("b" does not match "ab=1").
// Returns true when an item was removed.
bool LRemoveHTTPItem(const char* name, char* query);

// Menu texts: a single '&' is dropped, "&&" becomes '&'. The Localization form behaves the same.
// The JP-style form drops accelerator groups "(&X)". All write at most outSize - 1 characters
// and terminate out (nothing is written when outSize is 0).
void LStringRemoveAmpersand(char* out, const char* in, size_t outSize);
void LStringRemoveAmpersandAllLocalization(char* out, const char* in, size_t outSize);
void LStringRemoveJPStyleAmpersand(char* out, const char* in, size_t outSize);
