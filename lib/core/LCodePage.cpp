/*
 * Converts between numbered code pages and UTF-8 through iconv, and between ANSI text and the UTF
 * forms with plain loops. A code-page call first looks up its number in a fixed table and fails if
 * it is not there; otherwise _LCharsetsConvert does the work. The fixed-buffer functions return
 * false for size 0 without touching the output, and otherwise leave a terminated text, which is
 * empty on failure. ANSI to UTF-8 and back goes through a UTF-16 scratch buffer, so the rules for
 * single characters live in the two UTF-16 functions.
 */
#include "lib/core/LCodePage.h"

#include <cstring>
#include <memory>

#include "lib/core/LCharSetLegacy.h"
#include "lib/core/LCharSetUTF.h"

namespace {

struct CodePageName {
  unsigned codePage;
  const char* iconvName;
};

// Only byte-oriented sets: UTF-16 and UTF-32 code pages are not NUL-terminated byte text.
constexpr CodePageName kCodePages[] = {
    {437, "CP437"},         {737, "CP737"},          {775, "CP775"},
    {850, "CP850"},         {852, "CP852"},          {855, "CP855"},
    {857, "CP857"},         {860, "CP860"},          {861, "CP861"},
    {862, "CP862"},         {863, "CP863"},          {864, "CP864"},
    {865, "CP865"},         {866, "CP866"},          {869, "CP869"},
    {874, "CP874"},         {932, "CP932"},          {936, "CP936"},
    {949, "CP949"},         {950, "CP950"},          {1250, "CP1250"},
    {1251, "CP1251"},       {1252, "CP1252"},        {1253, "CP1253"},
    {1254, "CP1254"},       {1255, "CP1255"},        {1256, "CP1256"},
    {1257, "CP1257"},       {1258, "CP1258"},        {1361, "JOHAB"},
    {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"}, {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},      {20127, "US-ASCII"},     {20866, "KOI8-R"},
    {20932, "EUC-JP"},      {20936, "GB2312"},       {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},   {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},   {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},  {50220, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"}, {51932, "EUC-JP"},       {51936, "GB2312"},
    {51949, "EUC-KR"},      {54936, "GB18030"},      {65001, "UTF-8"},
};

// Windows-1252 in 0x80..0x9F; the five unassigned bytes read as the C1 controls of the same
// value, as Windows itself reads them.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// A UTF-16 scratch buffer: on the stack up to 4096 units, on the heap above.
class UnicodeScratch {
public:
  // pHeap must stay declared before pUnits, because members are initialised in declaration order
  // and pUnits reads pHeap. An object must not be moved, since pUnits may point into its own
  // arStack. The units start uninitialised and have to be written before they are read.
  explicit UnicodeScratch(size_t units)
      : pHeap(units > kStackUnits ? new char16_t[units] : nullptr), pUnits(pHeap ? pHeap.get() : arStack) {}
  char16_t* Get() { return pUnits; }

private:
  static constexpr size_t kStackUnits = 4096;
  char16_t arStack[kStackUnits];
  std::unique_ptr<char16_t[]> pHeap;
  char16_t* pUnits;
};

}  // namespace

const char* LCharsetsIconvNameForCodePage(unsigned codePage) {
  for (const CodePageName& entry : kCodePages) {
    if (entry.codePage == codePage) return entry.iconvName;
  }
  return nullptr;
}

const unsigned* LCharsetsKnownCodePages() {
  // Built once, on the first call, and not freed, so the returned pointer stays valid for the rest
  // of the program. The extra entry holds the closing 0, which is no number in the table.
  static const auto* numbers = [] {
    constexpr size_t count = sizeof kCodePages / sizeof kCodePages[0];
    auto* list = new unsigned[count + 1];
    for (size_t i = 0; i < count; ++i) list[i] = kCodePages[i].codePage;
    list[count] = 0;
    return list;
  }();
  return numbers;
}

bool LCopyFromSpecificCodePage(unsigned codePage, char* out, const char* in, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  LStringLongTemplate<char> text;
  // The whole text is converted before the cut, so invalid input beyond what out can hold still
  // fails the call. A cut alone still returns true.
  if (!LCopyFromSpecificCodePage(codePage, text, in)) return false;
  utf8strlcpy(out, text.GetString(), size);
  return true;
}

bool LCopyFromSpecificCodePage(unsigned codePage, LStringLongTemplate<char>& out, const char* in) {
  // Reserves 6 bytes for each input byte and one for the terminator, so "abc" asks for 19; a null
  // input counts as empty.
  out.Reserve(6 * (in != nullptr ? std::strlen(in) : 0) + 1);
  out.Empty();
  const char* name = LCharsetsIconvNameForCodePage(codePage);
  if (name == nullptr) return false;
  if (!_LCharsetsConvert("UTF-8", name, out, in)) {
    out.Empty();
    return false;
  }
  return true;
}

bool LCopyToSpecificCodePage(unsigned codePage, char* out, const char* in, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  const char* name = LCharsetsIconvNameForCodePage(codePage);
  if (name == nullptr) return false;
  if (!_LCharsetsConvert(name, "UTF-8", out, in, size)) {
    // Drops whatever the failed conversion left, so a caller does not see part of a text.
    out[0] = '\0';
    return false;
  }
  return true;
}

bool LCopyUnicodeFromAnsi(char16_t* out, const char* in, size_t size) {
  if (out == nullptr || size == 0) return false;
  size_t n = 0;
  for (const char* p = in; p != nullptr && *p != '\0' && n + 1 < size; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    // 0x80 becomes U+20AC through the table, while 0xE9 maps straight to U+00E9. The unsigned byte
    // matters: a signed char of 0x80 would be negative and miss the range test.
    out[n++] = byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t(byte);
  }
  out[n] = 0;
  return true;
}

bool LCopyUTF8FromAnsi(char* out, const char* in, size_t size) {
  if (out == nullptr || size == 0) return false;
  // size units are enough, because every UTF-16 unit takes at least one byte in UTF-8 and so out
  // cannot hold more than the scratch does.
  UnicodeScratch scratch(size);
  LCopyUnicodeFromAnsi(scratch.Get(), in, size);
  LCopyUTF8FromUnicode(out, scratch.Get(), size);
  return true;
}

bool LCopyAnsiFromUnicode(char* out, const char16_t* in, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  // Checks the whole text before writing, so a character above 0xFF fails the call even past the
  // cut. U+20AC, which LCopyUnicodeFromAnsi makes from byte 0x80, is refused here, so the two are
  // not inverses.
  for (const char16_t* p = in; p != nullptr && *p != 0; ++p) {
    if (*p > 0xFF) return false;
  }
  size_t n = 0;
  for (const char16_t* p = in; p != nullptr && *p != 0 && n + 1 < size; ++p) out[n++] = char(*p);
  out[n] = '\0';
  return true;
}

bool LCopyAnsiFromUTF8(char* out, const char* in, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  UnicodeScratch scratch(size);
  // Only malformed input fails; kLConvertOutputTooSmall goes on with the part that fitted, since a
  // cut is allowed. A Latin-1 character is one unit here and one byte in out, so the same size
  // serves both.
  if (LCopyUnicodeFromUTF8(scratch.Get(), in, size) == kLConvertMalformed) return false;
  return LCopyAnsiFromUnicode(out, scratch.Get(), size);
}
