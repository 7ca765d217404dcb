/*
 * Converts zero-terminated text between UTF-8 and the legacy sets by handing iconv a pair of set
 * names. Convert does one bounded attempt and tells a full output apart from bad input. The
 * fixed-buffer forms reduce that result to true or false, while the string forms use it to decide
 * whether to grow and start again. The named functions at the end are generated by macros and
 * differ only in the iconv name and the direction they pass on.
 */
#include "lib/core/LCharSetLegacy.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace {

enum class IconvResult { kDone, kOutputFull, kInvalidInput, kCannotOpen };

// Converts the text of in into out, then lets a stateful set shift back to its initial state
// (what converting the terminator would do). One byte is always kept back for the terminator,
// so a full output still ends on a whole character.
IconvResult Convert(const char* toSet, const char* fromSet, char* out, const char* in, size_t size, size_t& written) {
  written = 0;
  if (size == 0) return IconvResult::kOutputFull;
  // The output is emptied before the converter is opened, so a failed open still leaves a valid
  // empty string. It also happens before in is measured, so in must not be the same buffer as out.
  out[0] = '\0';
  iconv_t cd = iconv_open(toSet, fromSet);
  if (cd == reinterpret_cast<iconv_t>(-1)) return IconvResult::kCannotOpen;
  const char* empty = "";
  char* source = const_cast<char*>(in != nullptr ? in : empty);
  size_t sourceLeft = std::strlen(source);
  char* target = out;
  size_t targetLeft = size - 1;
  IconvResult result = IconvResult::kDone;
  // The second call has no input and only writes the bytes that return a stateful set to its
  // initial state. It is skipped when the first call fails, so errno belongs to the call that
  // failed.
  if (iconv(cd, &source, &sourceLeft, &target, &targetLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &target, &targetLeft) == static_cast<size_t>(-1)) {
    // errno is read before iconv_close, which may change it. A sequence cut short by the end of
    // the text counts as invalid input too.
    result = errno == E2BIG ? IconvResult::kOutputFull : IconvResult::kInvalidInput;
  }
  iconv_close(cd);
  written = size_t(target - out);
  out[written] = '\0';
  return result;
}

// Each attempt converts in from its start, so nothing carries over from a shorter try. Only a full
// output is retried; bad input returns at once with the converted prefix in out.
IconvResult ConvertToString(const char* toSet, const char* fromSet, LStringLongTemplate<char>& out, const char* in,
                            size_t reserve) {
  out.Reserve(reserve);
  for (;;) {
    size_t written = 0;
    IconvResult result = Convert(toSet, fromSet, out.GetBuffer(), in, out.GetCapacity(), written);
    out.SetLength(written);
    if (result != IconvResult::kOutputFull) return result;
    // For "aあbいcう" in ISO-2022-JP the 12 input bytes become 27. If the capacities equal the
    // requests, the attempts run with 13, 26 and then 52 bytes, and the last one fits.
    out.Reserve(out.GetCapacity() * 2);
  }
}

size_t Length(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

}  // namespace

// A false result does not tell which failure occurred. With size 0 nothing is written, not even a
// terminator.
bool _LCharsetsConvert(const char* toSet, const char* fromSet, char* out, const char* in, size_t size) {
  size_t written = 0;
  return Convert(toSet, fromSet, out, in, size, written) == IconvResult::kDone;
}

bool _LCharsetsConvert(const char* toSet, const char* fromSet, LStringLongTemplate<char>& out, const char* in) {
  // Decoding to UTF-8 needs at most 6 bytes per input byte; encoding starts from the input's
  // own length and grows for stateful sets (ISO-2022-JP escapes) and wider forms (GB18030).
  const bool decoding = std::strcmp(toSet, "UTF-8") == 0;
  const size_t reserve = decoding ? 6 * Length(in) + 1 : Length(in) + 1;
  return ConvertToString(toSet, fromSet, out, in, reserve) == IconvResult::kDone;
}

#define LCHARSET_DEFINE_FIXED(Set, Name)                        \
  bool LCopyFrom##Set(char* out, const char* in, size_t size) { \
    return _LCharsetsConvert("UTF-8", Name, out, in, size);     \
  }                                                             \
  bool LCopyTo##Set(char* out, const char* in, size_t size) { return _LCharsetsConvert(Name, "UTF-8", out, in, size); }
#define LCHARSET_DEFINE_STRING(Set, Name)                               \
  bool LCopyFrom##Set(LStringLongTemplate<char>& out, const char* in) { \
    return _LCharsetsConvert("UTF-8", Name, out, in);                   \
  }                                                                     \
  bool LCopyTo##Set(LStringLongTemplate<char>& out, const char* in) {   \
    return _LCharsetsConvert(Name, "UTF-8", out, in);                   \
  }

// The first argument completes the function names and the second goes to iconv unchanged, so the
// two need not match.
LCHARSET_DEFINE_FIXED(ISO88591, "ISO-8859-1")
LCHARSET_DEFINE_STRING(ISO88591, "ISO-8859-1")
LCHARSET_DEFINE_FIXED(WIN1251, "WINDOWS-1251")
LCHARSET_DEFINE_FIXED(WIN1252, "WINDOWS-1252")
LCHARSET_DEFINE_STRING(WIN1252, "WINDOWS-1252")
LCHARSET_DEFINE_FIXED(SHIFTJIS932, "SHIFT-JIS")
LCHARSET_DEFINE_STRING(SHIFTJIS932, "SHIFT-JIS")
LCHARSET_DEFINE_FIXED(ISO2022JP, "ISO-2022-JP")
LCHARSET_DEFINE_STRING(ISO2022JP, "ISO-2022-JP")
LCHARSET_DEFINE_FIXED(EUCKR, "EUC-KR")
LCHARSET_DEFINE_STRING(EUCKR, "EUC-KR")
LCHARSET_DEFINE_FIXED(ISO88595, "ISO-8859-5")
LCHARSET_DEFINE_STRING(ISO88595, "ISO-8859-5")
LCHARSET_DEFINE_FIXED(GB18030, "GB18030")
LCHARSET_DEFINE_STRING(GB18030, "GB18030")
LCHARSET_DEFINE_FIXED(KOI8R, "KOI8-R")
LCHARSET_DEFINE_STRING(KOI8R, "KOI8-R")
LCHARSET_DEFINE_FIXED(BIG5, "BIG5")
LCHARSET_DEFINE_FIXED(GBK, "GBK")
LCHARSET_DEFINE_FIXED(WIN1256, "WINDOWS-1256")
LCHARSET_DEFINE_STRING(WIN1256, "WINDOWS-1256")
LCHARSET_DEFINE_FIXED(ISO88592, "ISO-8859-2")
LCHARSET_DEFINE_STRING(ISO88592, "ISO-8859-2")
LCHARSET_DEFINE_FIXED(MacRoman, "macintosh")
LCHARSET_DEFINE_STRING(MacRoman, "macintosh")
LCHARSET_DEFINE_STRING(IBM437, "ISO-8859-1")

bool LCopyFromISO88591(char* out, const char* in) { return LCopyFromISO88591(out, in, Length(in) + 1); }
// Encoding cannot outgrow this size, because each ISO-8859-1 byte comes from one or two UTF-8
// bytes: "café" shrinks from 5 bytes to 4.
bool LCopyToISO88591(char* out, const char* in) { return LCopyToISO88591(out, in, Length(in) + 1); }

// The code page is fixed here and does not follow the system's locale.
bool LCharsetsCopyFromACP(char* out, const char* in, size_t size) { return LCopyFromWIN1252(out, in, size); }
bool LCharsetsCopyToACP(char* out, const char* in, size_t size) { return LCopyToWIN1252(out, in, size); }
bool LCharsetsCopyFromACP(LStringLongTemplate<char>& out, const char* in) { return LCopyFromWIN1252(out, in); }
bool LCharsetsCopyToACP(LStringLongTemplate<char>& out, const char* in) { return LCopyToWIN1252(out, in); }
