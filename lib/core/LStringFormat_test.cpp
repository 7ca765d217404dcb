/*
 * Checks the formatting engine against its documented differences from printf, then the front ends
 * built on it. Format turns one engine call into a std::string, and the table tests compare those
 * strings row by row. Many rows end in a further %d, which prints the right number only if the
 * conversion before it consumed exactly one argument. The later tests call the front ends
 * directly, because Format hides returned lengths, capacity and termination.
 */
#include "lib/core/LStringFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Runs the engine on a growable string, as sprintf does, without the compiler's printf checks
// (several cases below are deliberately not printf).
std::string Format(const char* format, ...) {
  LStringLongTemplate<char> s;
  s.Reserve(kLStringMinimumGrowth);
  va_list args;
  va_start(args, format);
  _LFormatAppendV(s, format, args);
  va_end(args);
  // The engine does not terminate what it appends, so GetString could not be read as a C string
  // without this step.
  s.Terminate();
  return s.GetString();
}

struct Case {
  const char* what;
  std::string actual;
  std::string expected;
};

TEST(LFormatEngine, DocumentedQuirksAndConversions) {
  int untouched = -1;
  const Case cases[] = {
      {"precision and width for f", Format("%5.2f", 3.14159), " 3.14"},
      {"'-' is the conversion, consumes 42, '5d' literal", Format("%-5d|%d", 42, 7), "5d|7"},
      {"'+' is the conversion", Format("%+d|%d", 1, 2), "d|2"},
      {"' ' is the conversion", Format("% d|%d", 1, 2), "d|2"},
      {"'#' is the conversion", Format("%#x|%x", 1, 255), "x|ff"},
      {"'*' is the conversion", Format("%*d|%d", 5, 3), "d|3"},
      {"'s' ignores precision and width", Format("%.2s|%8s", "abcdef", "xy"), "abcdef|xy"},
      {"null string appends nothing", Format("[%s]%d", static_cast<char*>(nullptr), 5), "[]5"},
      {"double percent", Format("100%% %d", 1), "100% 1"},
      {"int", Format("%d %i", -5, INT_MIN), "-5 -2147483648"},
      {"long long", Format("%lld", LLONG_MIN), "-9223372036854775808"},
      {"size_t", Format("%zu", SIZE_MAX), "18446744073709551615"},
      {"unsigned forms", Format("%u %o %x %08X", 4000000000u, 8u, 255u, 0xBEEFu), "4000000000 10 ff 0000BEEF"},
      {"unsigned long long", Format("%llu %lx", ULLONG_MAX, 0xABCDEF012345UL), "18446744073709551615 abcdef012345"},
      {"char", Format("%c%c", 'o', 'k'), "ok"},
      {"long double with L", Format("%.1Lf", 2.25L), "2.2"},
      {"e and g", Format("%e %g", 12345.678, 0.0001), "1.234568e+04 0.0001"},
      {"upper-case E takes an integer", Format("[%E]%d", 7LL, 8), "[]8"},
      {"'a' takes an integer", Format("[%a]%d", 7LL, 8), "[]8"},
      {"%n never writes", Format("%n|%d", &untouched, 3), "|3"},
      {"257 modifiers kept, the rest skipped", Format(("%" + std::string(300, '0') + "d").c_str(), 5), "5"},
      {"lone trailing percent", Format("abc%"), "abc"},
      {"format ends inside modifiers", Format("abc%5l"), "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
  // The %n row passed this variable's address while the table was being built. Finding -1 here
  // shows that the engine took the pointer and stored no count through it.
  EXPECT_EQ(untouched, -1);
}

// A conversion is rendered in a bounded scratch area: very wide output is cut, never overflows.
TEST(LFormatEngine, FloatingConversionsReadTheTypeTheirModifierNames) {
  // A long double goes in only for 'L'; every other length modifier leaves a double. Each case
  // is followed by an int, which shows that exactly one argument of the right size was taken.
  struct Float {
    const char* format;
    std::string actual;
    const char* expected;
  };
  const Float cases[] = {
      {"%f|%d", Format("%f|%d", 1.5, 7), "1.500000|7"},
      {"%lf|%d", Format("%lf|%d", 1.5, 7), "1.500000|7"},
      {"%llf|%d", Format("%llf|%d", 1.5, 7), "1.500000|7"},
      {"%zf|%d", Format("%zf|%d", 1.5, 7), "1.500000|7"},
      {"%Lf|%d", Format("%Lf|%d", 1.5L, 7), "1.500000|7"},
      {"%.2e|%d", Format("%.2e|%d", 1234.5, 7), "1.23e+03|7"},
      {"%ll.2e|%d", Format("%ll.2e|%d", 1234.5, 7), "1.23e+03|7"},
      {"%lle|%d", Format("%lle|%d", -0.25, 7), "-2.500000e-01|7"},
      {"%L.1e|%d", Format("%L.1e|%d", 2.5L, 7), "2.5e+00|7"},
      {"%g|%d", Format("%g|%d", 0.125, 7), "0.125|7"},
      {"%llg|%d", Format("%llg|%d", 0.125, 7), "0.125|7"},
      {"%lg|%d", Format("%lg|%d", 0.125, 7), "0.125|7"},
      {"%Lg|%d", Format("%Lg|%d", 0.125L, 7), "0.125|7"},
      {"%8.3llf|%d", Format("%8.3llf|%d", 2.0, 7), "   2.000|7"},
  };
  for (const Float& c : cases) EXPECT_EQ(c.actual, c.expected) << c.format;
}

TEST(LFormatEngine, LongConversionIsBoundedByTheScratchArea) {
  // Width 300 would give 299 spaces and then the 1. The cut at 270 characters loses the digit,
  // while the literal '|' still follows because the limit applies to one conversion, not to the
  // whole text.
  EXPECT_EQ(Format("%300d|", 1), std::string(kLFormatScratchSize - 1, ' ') + "|");
  // Uncut, this would be 402 characters: "1." and 400 zeros.
  EXPECT_EQ(Format("%.400f", 1.0).size(), kLFormatScratchSize - 1);
  EXPECT_EQ(Format("%2147483648d|", 1), "|");  // the C library refuses; nothing is appended
}

TEST(LFormatEngine, NullFormatProducesNothing) {
  LStringLongTemplate<char> s("keep");
  // Appending with a null format keeps the four characters; the replacing form below still clears
  // the text.
  EXPECT_EQ(tsprintfappend(s, nullptr), 4u);
  EXPECT_STREQ(s.GetString(), "keep");
  EXPECT_EQ(sprintf(s, nullptr), 0u);
  EXPECT_STREQ(s.GetString(), "");
}

TEST(LFormatFrontEnds, StringTargetsReplaceOrAppendAndGrowByFour) {
  LStringLongTemplate<char> s("old text");
  EXPECT_EQ(sprintf(s, "%d-%s", 12, "ab"), 5u);
  EXPECT_STREQ(s.GetString(), "12-ab");
  EXPECT_EQ(s.GetCapacity(), 260u);

  // 5 + 1 + 294 characters make 300, more than the capacity of 260, so one quadrupling to 1040
  // follows.
  EXPECT_EQ(tsprintfappend(s, "+%s", std::string(294, 'x').c_str()), 300u);
  EXPECT_EQ(s.GetCapacity(), 1040u);
  EXPECT_EQ(std::string(s.GetString()), "12-ab+" + std::string(294, 'x'));

  const std::string big(100000, 'y');
  // The capacity passes through 4160, 16640 and 66560, which is still below 100000, and ends at
  // 266240.
  EXPECT_EQ(sprintf(s, "%s", big.c_str()), big.size());
  EXPECT_EQ(s.GetCapacity(), 266240u);  // 1040 × 4^4: four more quadruplings
  EXPECT_EQ(s.GetString(), big);
}

TEST(LFormatFrontEnds, FixedBuffersCutAtTheirSize) {
  char buffer[5];
  EXPECT_EQ(tplsnprintf(buffer, sizeof buffer, "%s", "abcdefgh"), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(tplsnprintf(buffer, sizeof buffer, "%d", 1234567), 4u);
  EXPECT_STREQ(buffer, "1234");
  // The marker shows that size 0 writes nothing at all, not even a terminator.
  buffer[0] = '#';
  EXPECT_EQ(tplsnprintf(buffer, 0, "%s", "x"), 0u);
  EXPECT_EQ(buffer[0], '#');

  char field[8];
  std::memset(field, '#', sizeof field);
  // The limit of 7 leaves the last of the 8 bytes for Terminate, and the writer starts at length
  // 2. "ab" and "345" then fill it exactly: 2 + 2 + 3 = 7.
  LFixedLengthStringWriterTemplate<char> writer(field, sizeof field - 1, 2);
  EXPECT_EQ(sprintf(writer, "%s%d", "ab", 345), 7u);
  // Read with an explicit length, because no terminator has been written yet.
  EXPECT_EQ(std::string(field + 2, 5), "ab345");
  // A full writer drops the whole text and reports an unchanged length.
  EXPECT_EQ(sprintf(writer, "more"), 7u);
  writer.Terminate();
  EXPECT_EQ(std::string(field + 2), "ab345");
}

}  // namespace
