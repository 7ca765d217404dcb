// Base64 with the standard alphabet and '=' padding, as the settings stores keep cipher
// text.
//
// Encoder options are bit flags: kLBase64NoPad leaves out the '=' padding, kLBase64NoCRLF the
// line breaks. With line breaks, CR LF follows every complete line of 76 characters (the last
// one included, when it is complete). The decoder never fails: characters outside the
// alphabet ('=', CR, LF, spaces, anything else) are skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/LString.h"

inline constexpr unsigned kLBase64NoPad = 1;
inline constexpr unsigned kLBase64NoCRLF = 2;
// Characters per line when line breaks are written.
inline constexpr int kLBase64LineLength = 76;
// The fixed-buffer encoder's buffer: at most 259 characters and the terminator.
inline constexpr size_t kLBase64FixedBufferSize = 260;

// The output size the encoder may need for length input bytes (at least what it writes).
// 0 for a negative length or one whose output would not fit in an int.
int Base64EncodeGetRequiredLength(int length, unsigned flags);
// The exact number of characters the encoder writes for length bytes.
size_t LBase64EncodedLength(size_t length, unsigned flags);

// 'A'-'Z' 0-25, 'a'-'z' 26-51, '0'-'9' 52-61, '+' 62, '/' 63; anything else -1.
int DecodeBase64Char(unsigned c);

// Writes LBase64EncodedLength(length, flags) characters (not terminated) to out.
void LBase64EncodeTo(const void* data, size_t length, unsigned flags, char* out);

// out is emptied; nothing is written for null data or an empty input.
void LBase64Encode(LStringLongTemplate<char>& out, const void* data, size_t length, unsigned flags);
// Into a 260-byte buffer. False (and out empty) when the text would exceed 259 characters:
// a cut Base64 text would not read back.
bool LBase64EncodeFixed(char* out, const void* data, size_t length, unsigned flags);

// The decoder's buffer for length characters: ((length + 3) / 4) * 3 bytes.
size_t LBase64DecodeBufferSize(size_t length);
// Decodes at most length characters of text (stopping early at a zero byte) into out, which
// holds capacity bytes; returns the bytes written. Never writes beyond capacity.
size_t LBase64DecodeTo(const char* text, size_t length, uint8_t* out, size_t capacity);

// The decoded bytes in a buffer from the large-array allocator; null (and size 0) when that
// allocator refuses, or for an empty text. Free with LBase64FreeDecoded.
uint8_t* LBase64DecodeAlloc(const char* text, size_t length, size_t* size);
void LBase64FreeDecoded(uint8_t* bytes);
