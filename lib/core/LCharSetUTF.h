// Conversions between UTF-8 (the library's internal text), UTF-16 ("Unicode" in the names,
// native byte order) and UTF-32 (char32_t, or wchar_t, which is 32-bit here), the UTF-8
// counting helpers and a few character classification helpers.
//
// Output sizes are in units of the output (bytes, 16-bit units, 32-bit units) and include the
// terminator: a converter writes at most size - 1 units and always terminates (when size > 0).
// The converters return an LConvertStatus.
//
// Decoding UTF-8 is strict: malformed, overlong, surrogate and out-of-range sequences stop the
// conversion with kLConvertMalformed, keeping what was converted before them. Lone UTF-16
// surrogates decode to U+FFFD (status kLConvertMalformed, conversion goes on).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/LString.h"

enum LConvertStatus : int {
  kLConvertOK = 0,
  kLConvertOutputTooSmall = 1,  // the output holds what fitted
  kLConvertMalformed = 2,       // malformed input, or a value outside Unicode
};

inline constexpr char32_t kLReplacementCharacter = 0xFFFD;
// The size used by the converters that take no size.
inline constexpr size_t kLDefaultConvertSize = 260;

// --- UTF-8 counting and indexing (by the lead-byte length rule, without validation) ---

// 1 below 0xC0, 2 below 0xE0, 3 below 0xF0, 4 below 0xF8, 5 below 0xFC, else 6.
size_t LGetUTF8CharacterByteCount(unsigned char lead);
// How many bytes back from p the character containing p starts (0 on a lead byte); looks back
// at most 5 bytes, which the caller's text must hold.
size_t LGetUTF8CharacterByteIndex(const char* p);
// Number of characters; a sequence cut by the terminator counts as one character.
size_t utf8strlen(const char* text);
// Byte offset of the character with index charIndex, or of the terminator when the text is
// shorter.
size_t LCharsetsUTF8CharIndexToByteIndex(const char* text, size_t charIndex);
size_t LCharsetsCharIndexToArrayIndex(const char* text, size_t charIndex);
// Number of characters that start before byteIndex.
size_t LCharsetsUTF8ByteIndexToCharIndex(const char* text, size_t byteIndex);
// Like strlcpy (returns the length of in), but a cut never splits a UTF-8 sequence.
size_t utf8strlcpy(char* out, const char* in, size_t size);

// --- Surrogates ---

inline bool LIsUTF16SurrogateHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool LIsUTF16SurrogateLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline char32_t LCharSetsSurrogatePairToCodePoint(char16_t high, char16_t low) {
  return char32_t((uint32_t(high) - 0xD800) * 0x400 + (uint32_t(low) - 0xDC00) + 0x10000);
}
// For c above 0xFFFF the pair; otherwise high = 0 and low = c.
inline void LCharSetsCodePointToSurrogatePair(char32_t c, char16_t& high, char16_t& low) {
  if (c > 0xFFFF) {
    high = char16_t(0xD800 + ((uint32_t(c) - 0x10000) >> 10));
    low = char16_t(0xDC00 + ((uint32_t(c) - 0x10000) & 0x3FF));
  } else {
    high = 0;
    low = char16_t(c);
  }
}

// --- UTF-8 <-> UTF-32 ---

int LCopyUTF32FromUTF8Native(char32_t* out, const char* in, size_t size);
int LCopyUTF32FromUTF8(wchar_t* out, const char* in, size_t size);
int LCopyToUTF32(char32_t* out, const char* in, size_t size);
int LCopyToUTF32(wchar_t* out, const char* in, size_t size);

// Values of 0x110000 and more become U+FFFD (kLConvertMalformed, conversion goes on).
int LCopyUTF8FromUTF32Native(char* out, const char32_t* in, size_t size);
int LCopyUTF8FromUTF32(char* out, const wchar_t* in, size_t size);
int LCopyFromUTF32(char* out, const char32_t* in, size_t size);
int LCopyFromUTF32(char* out, const wchar_t* in, size_t size);

// --- UTF-16 <-> UTF-32 ---

// Values above 0xFFFF become surrogate pairs; values above 0x10FFFF become U+FFFD.
int LCopyUnicodeFromUTF32(char16_t* out, const char32_t* in, size_t size);
int LCopyUnicodeFromUTF32(char16_t* out, const wchar_t* in, size_t size);
int LCopyUTF32FromUnicode(char32_t* out, const char16_t* in, size_t size);
int LCopyUTF32FromUnicode(wchar_t* out, const char16_t* in, size_t size);

// --- UTF-8 <-> UTF-16 ---

int LCopyUnicodeFromUTF8(char16_t* out, const char* in, size_t size);
int LCopyUTF8FromUnicode(char* out, const char16_t* in, size_t size);
int LCopyUnicodeFromUTF8(char16_t* out, const char* in);  // size kLDefaultConvertSize
int LCopyUTF8FromUnicode(char* out, const char16_t* in);  // size kLDefaultConvertSize
// One UTF-16 unit as UTF-8 into out (which holds 4 bytes); returns the bytes written.
size_t LCopyFromUnicode(char* out, char16_t c);

// String forms: they reserve enough for the whole text, convert and set the length.
int LCopyUnicodeFromUTF8(LStringLongTemplate<char16_t>& out, const LStringLongTemplate<char>& in);
int LCopyUTF8FromUnicode(LStringLongTemplate<char>& out, const LStringLongTemplate<char16_t>& in);
int LCopyToUnicode(LStringLongTemplate<char16_t>& out, const char* in);
int LCopyFromUnicode(LStringLongTemplate<char>& out, const char16_t* in);
// The internal form is UTF-8 already: plain copies.
void LCopyFromUTF8(LStringLongTemplate<char>& out, const char* in);
void LCopyToUTF8(LStringLongTemplate<char>& out, const char* in);

// --- Other helpers ---

// Copies units in big-endian byte order up to the terminator or count units. With terminate a
// zero unit follows and the number of units copied is returned (out holds count + 1); without,
// the field is padded to count units with big-endian spaces and count is returned.
size_t LCopyToBigEndianUnicode(char16_t* out, const char16_t* in, size_t count, bool terminate);
// Removes the variation selectors U+FE00..U+FE0F.
void LRemoveVarSelectorFromUnicode(LStringLongTemplate<char16_t>& text);
// True when every byte is below 0x80.
bool LCharsetsIsValidASCII(const char* text);
// False exactly for the Hebrew, Arabic, Syriac and Thaana right-to-left letters and marks of
// the library's table; true for everything else.
bool LCharsetsIsLeftToRight(wchar_t c);
