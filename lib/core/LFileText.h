// Whole text files: loading in UTF-8 and UTF-16 (with or without a byte-order mark) and
// saving in UTF-8 or UTF-16 with a mark.
//
// Loaders take a shared lock (5000 ms), savers an exclusive one (500 ms) on the file the path
// names. A saver never changes the file in place: it writes the new contents beside it and
// renames them over it (LFileReplacement), so a reader, a crash or a full disk sees the old
// text or the new one. Every loader and saver returns false on any failure, with errno set.
// Text inside the library is UTF-8; UTF-16 files are little-endian unless marked FE FF.
#pragma once

#include <cstdint>

#include "lib/core/LString.h"

// Files above this size are not loaded by the locking loaders.
inline constexpr uint64_t kLLoadTextMaxBytes = 3000000000ull;
inline constexpr unsigned kLLoadTextLockMs = 5000;
inline constexpr unsigned kLSaveTextLockMs = 500;
// The extended attribute that marks a saved text as UTF-8.
inline constexpr const char* kLTextEncodingAttribute = "user.com.apple.TextEncoding";
inline constexpr const char* kLTextEncodingUTF8Value = "utf-8;134217984";

// The bytes of the file, unchanged, terminated.
bool LLoadText(const char* path, LStringLongTemplate<char>& out);
bool LLoadTextAsUTF8(const char* path, LStringLongTemplate<char>& out);
// Little-endian UTF-16 (an odd last byte is dropped; a mark is converted like any character).
bool LLoadTextAsUTF16(const char* path, LStringLongTemplate<char>& out);
// UTF-16 with an optional mark: FF FE is skipped, FE FF means big-endian.
bool LLoadTextUnicode(const char* path, LStringLongTemplate<char>& out);
// By the mark: UTF-16 LE or BE, UTF-8 with EF BB BF removed, else UTF-8 unchanged.
bool LLoadTextAutoChar(const char* path, LStringLongTemplate<char>& out);
// Without lock and without the size ceiling.
bool LLoadSharedText(const char* path, LStringLongTemplate<char>& out);
bool LLoadSharedTextAsUTF8(const char* path, LStringLongTemplate<char>& out);

// The same decoding on bytes in memory (the loaders use them; so does the fuzz target).
void LDecodeTextUTF16(const unsigned char* bytes, uint64_t size, bool bigEndian, LStringLongTemplate<char>& out);
void LDecodeTextAutoChar(const unsigned char* bytes, uint64_t size, LStringLongTemplate<char>& out);
void LDecodeTextUnicode(const unsigned char* bytes, uint64_t size, LStringLongTemplate<char>& out);

// Replace the file's contents with the text's bytes, then mark the file as UTF-8.
bool LSaveText(const char* path, const char* text);
bool LSaveText(const char* path, const LStringLongTemplate<char>& text);
bool LSaveTextAsUTF8(const char* path, const char* text);
bool LSaveTextAsUTF8(const char* path, const LStringLongTemplate<char>& text);
// Appends the text at the end of the file (in place: appending replaces nothing).
bool LSaveAppendText(const char* path, const char* text);
bool LSaveAppendTextAsUTF8(const char* path, const char* text);
// FF FE and the text as UTF-16 little-endian, without terminator; no attribute.
bool LSaveTextAsUnicodeBOM(const char* path, const char* text);
