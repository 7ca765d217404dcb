// Conversions by Windows code-page number, and the ANSI helpers.
//
// A code page is known when the library's table maps its number to an iconv name (the DOS and
// Windows code pages, the Mac, ISO-8859, KOI8, EUC, ISO-2022 and Chinese, Japanese and Korean
// sets, US-ASCII and UTF-8). Conversions read or write the whole text: input that is not valid
// in its set, or text that the target set cannot represent, fails as a whole.
//
// ANSI text is read as Windows-1252 and written as ISO Latin-1; a character outside Latin-1
// leaves the output empty.
#pragma once

#include <cstddef>

#include "lib/core/LString.h"

// The iconv name for a Windows code page, or null when the library does not know it.
const char* LCharsetsIconvNameForCodePage(unsigned codePage);
// Every known code-page number, ending with 0.
const unsigned* LCharsetsKnownCodePages();

// Text in the code page -> UTF-8, cut with utf8strlcpy. False, with out empty, for an unknown
// code page or input that is not valid in it.
bool LCopyFromSpecificCodePage(unsigned codePage, char* out, const char* in, size_t size);
bool LCopyFromSpecificCodePage(unsigned codePage, LStringLongTemplate<char>& out, const char* in);
// UTF-8 -> the code page. False, with out empty, for an unknown code page, text that the code
// page cannot represent, or an output too small for the whole text.
bool LCopyToSpecificCodePage(unsigned codePage, char* out, const char* in, size_t size);

// ANSI -> UTF-16 / UTF-8; the output is cut at its size.
bool LCopyUnicodeFromAnsi(char16_t* out, const char* in, size_t size);
bool LCopyUTF8FromAnsi(char* out, const char* in, size_t size);
// UTF-16 / UTF-8 -> Latin-1; false with out empty when a character is outside Latin-1 (or the
// UTF-8 is malformed). The output is cut at its size.
bool LCopyAnsiFromUnicode(char* out, const char16_t* in, size_t size);
bool LCopyAnsiFromUTF8(char* out, const char* in, size_t size);
