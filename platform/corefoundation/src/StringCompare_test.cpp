/*
 * Runs CFStringCompare over a table of string pairs, options and expected orderings, then compares
 * part of a string through the ranged variant. One loop drives the table, building two new strings
 * for each row, so a new case needs just another row. Some pairs, such as 1.10 and 1.9, appear in
 * both orders to catch a result whose sign does not follow the argument order.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;

struct Case {
  const char* a;
  const char* b;
  // A bit mask: 0 asks for plain UTF-16 unit order, and flags combine with |, as in the "Version
  // 1.10" row.
  CFStringCompareFlags options;
  CFComparisonResult expected;
};

TEST(StringCompareTest, Table) {
  // The 20-digit pair is 2^64 and 2^64 - 1, so it would break a comparison that parsed runs into
  // 64-bit integers; equal in length, the runs differ at the last digit. "009" against "10" loses
  // its zeros first, leaving one digit against two.
  const Case cases[] = {
      // Numeric: runs of digits compare by value.
      {"1.10", "1.9", kCFCompareNumerically, kCFCompareGreaterThan},
      {"1.9", "1.10", kCFCompareNumerically, kCFCompareLessThan},
      {"2.0", "2.0", kCFCompareNumerically, kCFCompareEqualTo},
      {"10", "9", kCFCompareNumerically, kCFCompareGreaterThan},
      {"1.0.1", "1.0", kCFCompareNumerically, kCFCompareGreaterThan},
      {"1.0", "1.0.1", kCFCompareNumerically, kCFCompareLessThan},
      {"007", "7", kCFCompareNumerically, kCFCompareEqualTo},
      {"1.01", "1.1", kCFCompareNumerically, kCFCompareEqualTo},
      {"009", "10", kCFCompareNumerically, kCFCompareLessThan},
      {"0", "00", kCFCompareNumerically, kCFCompareEqualTo},
      {"18446744073709551616", "18446744073709551615", kCFCompareNumerically, kCFCompareGreaterThan},
      {"v2", "v10", kCFCompareNumerically, kCFCompareLessThan},
      {"2a", "2b", kCFCompareNumerically, kCFCompareLessThan},
      {"1.2beta", "1.2", kCFCompareNumerically, kCFCompareGreaterThan},
      {"a10", "b9", kCFCompareNumerically, kCFCompareLessThan},
      {"0", "", kCFCompareNumerically, kCFCompareGreaterThan},
      // Without the option, digits are characters.
      {"1.10", "1.9", 0, kCFCompareLessThan},
      {"10", "9", 0, kCFCompareLessThan},
      // Case.
      {"B", "a", 0, kCFCompareLessThan},
      {"B", "a", kCFCompareCaseInsensitive, kCFCompareGreaterThan},
      {"HeLLo", "hello", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"HeLLo", "hello", 0, kCFCompareLessThan},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", kCFCompareCaseInsensitive, kCFCompareEqualTo},  // ETE accented
      {"Version 1.10", "version 1.9", kCFCompareCaseInsensitive | kCFCompareNumerically, kCFCompareGreaterThan},
      // UTF-16 unit order: U+FF5E sorts after the surrogates of U+1F3B5.
      {"\xEF\xBD\x9E", "\xF0\x9F\x8E\xB5", 0, kCFCompareGreaterThan},
      {"abc", "abc", 0, kCFCompareEqualTo},
      {"ab", "abc", 0, kCFCompareLessThan},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " options " + std::to_string(c.options));
    Ref<CFStringRef> a(MakeString(c.a));
    Ref<CFStringRef> b(MakeString(c.b));
    EXPECT_EQ(CFStringCompare(a, b, c.options), c.expected);
  }
}

TEST(StringCompareTest, RangeComparesPartOfTheFirstString) {
  Ref<CFStringRef> a(MakeString("xxHELLOxx"));
  // The range selects units 2 to 6, "HELLO", from the first string; the second is compared whole.
  EXPECT_EQ(CFStringCompareWithOptions(a, CFSTR("hello"), CFRangeMake(2, 5), kCFCompareCaseInsensitive),
            kCFCompareEqualTo);
}

}  // namespace
