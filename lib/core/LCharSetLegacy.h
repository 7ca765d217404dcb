// Legacy character sets through iconv.
//
// Each set has a decoding form LCopyFrom<Set> (set -> UTF-8) and an encoding form LCopyTo<Set>
// (UTF-8 -> set). The fixed-buffer forms take (out, in, size): out is emptied, the whole input
// is converted, and a conversion that stops at a full output or at an invalid or unmappable
// sequence keeps what was converted before it; out is always terminated within its size and
// never ends in a cut character. They return true when the whole text was converted. The
// string forms reserve 6 x length + 1 bytes for decoding (always enough) and length + 1 for
// encoding, growing when a stateful or wider set needs more, so they lose nothing to size.
// A converter that cannot be opened yields an empty output and false.
//
// The converters open their own iconv descriptor per call and are safe to call from any thread.
#pragma once

#include <cstddef>

#include "lib/core/LString.h"

// Lower-level forms over any pair of iconv names.
bool _LCharsetsConvert(const char* toSet, const char* fromSet, char* out, const char* in, size_t size);
bool _LCharsetsConvert(const char* toSet, const char* fromSet, LStringLongTemplate<char>& out, const char* in);

#define LCHARSET_FIXED_FORMS(Set)                              \
  bool LCopyFrom##Set(char* out, const char* in, size_t size); \
  bool LCopyTo##Set(char* out, const char* in, size_t size);
#define LCHARSET_STRING_FORMS(Set)                                     \
  bool LCopyFrom##Set(LStringLongTemplate<char>& out, const char* in); \
  bool LCopyTo##Set(LStringLongTemplate<char>& out, const char* in);

// Set name in the functions       iconv name
LCHARSET_FIXED_FORMS(ISO88591)  // "ISO-8859-1"
LCHARSET_STRING_FORMS(ISO88591)
LCHARSET_FIXED_FORMS(WIN1251)  // "WINDOWS-1251"
LCHARSET_FIXED_FORMS(WIN1252)  // "WINDOWS-1252"
LCHARSET_STRING_FORMS(WIN1252)
LCHARSET_FIXED_FORMS(SHIFTJIS932)  // "SHIFT-JIS"
LCHARSET_STRING_FORMS(SHIFTJIS932)
LCHARSET_FIXED_FORMS(ISO2022JP)  // "ISO-2022-JP"
LCHARSET_STRING_FORMS(ISO2022JP)
LCHARSET_FIXED_FORMS(EUCKR)  // "EUC-KR"
LCHARSET_STRING_FORMS(EUCKR)
LCHARSET_FIXED_FORMS(ISO88595)  // "ISO-8859-5"
LCHARSET_STRING_FORMS(ISO88595)
LCHARSET_FIXED_FORMS(GB18030)  // "GB18030"
LCHARSET_STRING_FORMS(GB18030)
LCHARSET_FIXED_FORMS(KOI8R)  // "KOI8-R"
LCHARSET_STRING_FORMS(KOI8R)
LCHARSET_FIXED_FORMS(BIG5)     // "BIG5"
LCHARSET_FIXED_FORMS(GBK)      // "GBK"
LCHARSET_FIXED_FORMS(WIN1256)  // "WINDOWS-1256"
LCHARSET_STRING_FORMS(WIN1256)
LCHARSET_FIXED_FORMS(ISO88592)  // "ISO-8859-2"
LCHARSET_STRING_FORMS(ISO88592)
LCHARSET_FIXED_FORMS(MacRoman)  // "macintosh"
LCHARSET_STRING_FORMS(MacRoman)
LCHARSET_STRING_FORMS(IBM437)  // "ISO-8859-1" (not code page 437: kept as it always was)

#undef LCHARSET_FIXED_FORMS
#undef LCHARSET_STRING_FORMS

// ISO-8859-1 with the output size taken as the input's length + 1 (out must hold that much).
bool LCopyFromISO88591(char* out, const char* in);
bool LCopyToISO88591(char* out, const char* in);

// The ANSI code page: Windows-1252.
bool LCharsetsCopyFromACP(char* out, const char* in, size_t size);
bool LCharsetsCopyToACP(char* out, const char* in, size_t size);
bool LCharsetsCopyFromACP(LStringLongTemplate<char>& out, const char* in);
bool LCharsetsCopyToACP(LStringLongTemplate<char>& out, const char* in);
