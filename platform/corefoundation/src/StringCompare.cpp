// String comparison: UTF-16 unit order, optionally ignoring case and reading digit runs as
// numbers.
#include <CoreFoundation/CFString.h>

#include <locale.h>
#include <wctype.h>

#include "StringObject.h"

namespace {

// Case folding uses the C.UTF-8 locale's tables where the system has them, so that letters
// beyond ASCII fold too; the process locale is never touched.
locale_t FoldingLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char16_t Fold(char16_t unit) {
  if (unit < 0x80) return unit >= 'A' && unit <= 'Z' ? static_cast<char16_t>(unit + 32) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  const locale_t locale = FoldingLocale();
  if (locale == static_cast<locale_t>(nullptr)) return unit;
  const wint_t folded = towlower_l(towupper_l(unit, locale), locale);
  return folded <= 0xFFFF ? static_cast<char16_t>(folded) : unit;
}

bool IsDigit(char16_t unit) { return unit >= '0' && unit <= '9'; }

CFComparisonResult Sign(long value) {
  return value < 0 ? kCFCompareLessThan : value > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

// Compares the digit runs starting at i and j by value and moves past them.
CFComparisonResult CompareNumbers(const std::u16string& a, size_t& i, const std::u16string& b, size_t& j) {
  while (i < a.size() && a[i] == '0' && i + 1 < a.size() && IsDigit(a[i + 1])) ++i;
  while (j < b.size() && b[j] == '0' && j + 1 < b.size() && IsDigit(b[j + 1])) ++j;
  size_t end_a = i, end_b = j;
  while (end_a < a.size() && IsDigit(a[end_a])) ++end_a;
  while (end_b < b.size() && IsDigit(b[end_b])) ++end_b;
  // Without leading zeros the longer run is the larger number; equal lengths compare digit
  // by digit.
  CFComparisonResult result = Sign(static_cast<long>(end_a - i) - static_cast<long>(end_b - j));
  for (; result == kCFCompareEqualTo && i < end_a; ++i, ++j) result = Sign(long{a[i]} - long{b[j]});
  i = end_a;
  j = end_b;
  return result;
}

CFComparisonResult CompareUnits(const std::u16string& a, const std::u16string& b, CFStringCompareFlags options) {
  const bool fold = (options & kCFCompareCaseInsensitive) != 0;
  const bool numeric = (options & kCFCompareNumerically) != 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (numeric && IsDigit(a[i]) && IsDigit(b[j])) {
      const CFComparisonResult result = CompareNumbers(a, i, b, j);
      if (result != kCFCompareEqualTo) return result;
      continue;
    }
    const char16_t x = fold ? Fold(a[i]) : a[i];
    const char16_t y = fold ? Fold(b[j]) : b[j];
    if (x != y) return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
    ++i, ++j;
  }
  if (i < a.size()) return kCFCompareGreaterThan;
  if (j < b.size()) return kCFCompareLessThan;
  return kCFCompareEqualTo;
}

}  // namespace

extern "C" {

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions) {
  const std::string_view a = pelkin::cf::TextOf(theString1);
  const std::string_view b = pelkin::cf::TextOf(theString2);
  if ((compareOptions & (kCFCompareCaseInsensitive | kCFCompareNumerically)) == 0 && a == b) {
    return kCFCompareEqualTo;
  }
  return CompareUnits(pelkin::cf::ToUTF16(a), pelkin::cf::ToUTF16(b), compareOptions);
}

CFComparisonResult CFStringCompareWithOptions(CFStringRef theString1, CFStringRef theString2, CFRange rangeToCompare,
                                              CFStringCompareFlags compareOptions) {
  CFStringRef part = CFStringCreateWithSubstring(nullptr, theString1, rangeToCompare);
  const CFComparisonResult result = CFStringCompare(part, theString2, compareOptions);
  CFRelease(part);
  return result;
}

}  // extern "C"
