/*
 * Formats values through CFStringCreateWithFormat and compares the text with literals or with what
 * snprintf makes of the same format. Format and Printf are the two sides of that comparison and
 * take the same arguments. The tests cover the C conversions, then objects and UTF-16 text, then
 * malformed or refused formats.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::Ref;
using pelkin::cf::testing::Text;

template <class... Args>
std::string Format(CFStringRef format, Args... args) {
  // The pack goes through a real variadic call, so default promotions apply: a short arrives as
  // int and a float as double.
  Ref<CFStringRef> result(CFStringCreateWithFormat(nullptr, nullptr, format, args...));
  return Text(result);
}

// The C library formats the same conversions as the oracle.
template <class... Args>
std::string Printf(const char* format, Args... args) {
  char buffer[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Output beyond 511 characters would be cut, so this helper suits short results.
  snprintf(buffer, sizeof buffer, format, args...);
#pragma GCC diagnostic pop
  return buffer;
}

TEST(StringFormatTest, PrintfConversionsMatchTheCLibrary) {
  EXPECT_EQ(Format(CFSTR("Data Source Item %d"), 3), "Data Source Item 3");
  EXPECT_EQ(Format(CFSTR("[%5d|%-5d|%05d|%+d]"), 42, 42, 42, 42), Printf("[%5d|%-5d|%05d|%+d]", 42, 42, 42, 42));
  EXPECT_EQ(Format(CFSTR("%ld %lld %lu %zu"), LONG_MIN, LLONG_MAX, ULONG_MAX, sizeof(int)),
            Printf("%ld %lld %lu %zu", LONG_MIN, LLONG_MAX, ULONG_MAX, sizeof(int)));
  // 300 and 70000 do not fit their conversions, so both sides must narrow them, to 44 and 4464.
  EXPECT_EQ(Format(CFSTR("%hhd %hu %x %#X %o"), 300, 70000, 255u, 255u, 8u),
            Printf("%hhd %hu %x %#X %o", 300, 70000, 255u, 255u, 8u));
  EXPECT_EQ(Format(CFSTR("%.3f %e %g %10.2f %a"), 3.14159, 12345.678, 0.0001, -2.5, 1.0),
            Printf("%.3f %e %g %10.2f %a", 3.14159, 12345.678, 0.0001, -2.5, 1.0));
  // Each star takes an int before its value: width 6 for 7, precision 2 for 1.005, width 4 for
  // "ab".
  EXPECT_EQ(Format(CFSTR("%*d|%.*f|%-*s|"), 6, 7, 2, 1.005, 4, "ab"),
            Printf("%*d|%.*f|%-*s|", 6, 7, 2, 1.005, 4, "ab"));
  EXPECT_EQ(Format(CFSTR("%Lf"), 1.5L), Printf("%Lf", 1.5L));
  EXPECT_EQ(Format(CFSTR("%c%s%%"), 'x', "yz"), "xyz%");
  EXPECT_EQ(Format(CFSTR("%s"), static_cast<const char*>(nullptr)), "(null)");
}

TEST(StringFormatTest, ObjectsAndUnicodeConversions) {
  const int five = 5;
  Ref<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberIntType, &five));
  const void* keys[] = {CFSTR("k")};
  const void* values[] = {number.get()};
  Ref<CFDictionaryRef> dict(
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // A string prints bare at the top level but quoted as a dictionary key.
  EXPECT_EQ(Format(CFSTR("name=%@ n=%@ b=%@ d=%@ none=%@"), CFSTR("dev"), number.get(), kCFBooleanTrue, dict.get(),
                   static_cast<CFTypeRef>(nullptr)),
            "name=dev n=5 b=true d={ \"k\" = 5; } none=(null)");
  EXPECT_EQ(Format(CFSTR("[%6@]"), CFSTR("ab")), "[    ab]");
  // %S has no length argument, so the array needs its closing zero.
  const UniChar units[] = {'h', 0xE9, 0};
  EXPECT_EQ(Format(CFSTR("%S %C %ls"), units, 0x263A, L"w\u00fc"), "h\xC3\xA9 \xE2\x98\xBA w\xC3\xBC");
  // Arguments after a %@ stay aligned.
  EXPECT_EQ(Format(CFSTR("%@ %d %s"), CFSTR("a"), 2, "c"), "a 2 c");
}

TEST(StringFormatTest, OddFormatsAreHandledSafely) {
  EXPECT_EQ(Format(CFSTR("100%")), "100%");
  // The 1 is read as a width and '$' as an unknown conversion, so everything from the '%' on stays
  // as text.
  EXPECT_EQ(Format(CFSTR("%1$d and more"), 1), "%1$d and more");
  int written = -1;
  // %n writes nothing but uses up its pointer; otherwise %d would not print 3.
  EXPECT_EQ(Format(CFSTR("ab%n%d"), &written, 3), "ab3");
  EXPECT_EQ(written, -1);
  EXPECT_EQ(Format(CFSTR("%s"), "bad \xFF byte"), "bad \xEF\xBF\xBD byte");  // stays valid UTF-8
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, nullptr), nullptr);
  // 2000 characters exceed AppendPrintf's 128-byte buffer, which exercises its heap path.
  const std::string wide = Format(CFSTR("%2000d"), 1);
  EXPECT_EQ(wide.size(), 2000u);
}

}  // namespace
