/*
 * Checks the UTF converters, the UTF-8 counting helpers and the character classifiers against
 * fixed tables and, for the whole scalar range, against the system's iconv. The small tests pin
 * boundary values, statuses and exact output sizes. The round-trip test feeds one converter's
 * output to the next, so a failing early step stops it with ASSERT instead of passing bad text on.
 * Expected values are compared after reading the output back up to its terminator, so a converter
 * that leaves it out is likely to fail the comparison too.
 */
#include "lib/core/LCharSetUTF.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

// Needs a size of at least 1: with 0 the converter writes no terminator, and reading the text back
// would run past the fill. The buffer has one unit more than the converter is told about, and '#'
// marks the units that it left alone.
std::u32string Decode(const std::string& bytes, size_t size, int& status) {
  std::vector<char32_t> out(size + 1, U'#');
  status = LCopyUTF32FromUTF8Native(out.data(), bytes.c_str(), size);
  return std::u32string(out.data());
}

// The expected text of a malformed case is what precedes the bad sequence, and what labels the
// case when a check fails.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::u32string expected;
  int status;
};

TEST(LStrictUTF8Decoder, WellFormedMalformedOverlongSurrogateAndRangeCases) {
  // Valid and invalid cases sit on both sides of each limit. E0 9F BF would give 0x7FF, which fits
  // in two bytes, while E0 A0 80 gives 0x800, the first value that needs three. F4 8F BF BF is
  // 0x10FFFF, and F4 90 80 80 would be 0x110000.
  const DecodeCase cases[] = {
      {"empty", "", U"", kLConvertOK},
      {"ASCII", "Az", U"Az", kLConvertOK},
      {"smallest two-byte", "\xC2\x80", U"\u0080", kLConvertOK},
      {"largest two-byte", "\xDF\xBF", U"\u07FF", kLConvertOK},
      {"smallest three-byte", "\xE0\xA0\x80", U"\u0800", kLConvertOK},
      {"last before surrogates", "\xED\x9F\xBF", U"\uD7FF", kLConvertOK},
      {"first after surrogates", "\xEE\x80\x80", U"\uE000", kLConvertOK},
      {"largest three-byte", "\xEF\xBF\xBF", U"\uFFFF", kLConvertOK},
      {"smallest four-byte", "\xF0\x90\x80\x80", U"\U00010000", kLConvertOK},
      {"largest scalar", "\xF4\x8F\xBF\xBF", U"\U0010FFFF", kLConvertOK},
      {"lone continuation", "\x80", U"", kLConvertMalformed},
      {"overlong NUL", "\xC0\x80", U"", kLConvertMalformed},
      {"overlong two-byte", "\xC1\xBF", U"", kLConvertMalformed},
      {"overlong three-byte", "\xE0\x9F\xBF", U"", kLConvertMalformed},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", U"", kLConvertMalformed},
      {"high surrogate", "\xED\xA0\x80", U"", kLConvertMalformed},
      {"low surrogate", "\xED\xBF\xBF", U"", kLConvertMalformed},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"", kLConvertMalformed},
      {"lead F5", "\xF5\x80\x80\x80", U"", kLConvertMalformed},
      {"lead FF", "\xFF", U"", kLConvertMalformed},
      {"bad continuation", "\xC3\x41", U"", kLConvertMalformed},
      {"cut by the terminator", "a\xE2\x82", U"a", kLConvertMalformed},
      {"keeps what came before", "ab\x80z", U"ab", kLConvertMalformed},
  };
  for (const DecodeCase& c : cases) {
    // -1 is no LConvertStatus value, so a status that was not set cannot pass for a result.
    int status = -1;
    // 16 units exceed every text in the table, so a lack of room cannot hide the status under
    // test.
    EXPECT_EQ(Decode(c.bytes, 16, status), c.expected) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST(LStrictUTF8Decoder, OutputTooSmallKeepsWhatFitted) {
  int status = -1;
  // Three units hold two characters and the terminator; size 1 below leaves room for the
  // terminator alone, and size 4 is the exact fit for "abc".
  EXPECT_EQ(Decode("abc", 3, status), U"ab");
  EXPECT_EQ(status, kLConvertOutputTooSmall);
  EXPECT_EQ(Decode("abc", 1, status), U"");
  EXPECT_EQ(status, kLConvertOutputTooSmall);
  EXPECT_EQ(Decode("abc", 4, status), U"abc");
  EXPECT_EQ(status, kLConvertOK);
  char32_t untouched = U'#';
  // With size 0 there is no room even for a terminator, so the unit must keep its '#'.
  EXPECT_EQ(LCopyUTF32FromUTF8Native(&untouched, "a", 0), kLConvertOutputTooSmall);
  EXPECT_EQ(untouched, U'#');
}

TEST(LUTF8Encoder, LengthsReplacementAndCutting) {
  char out[16];
  // The four characters take 1, 2, 3 and 4 bytes, 10 in all and 11 with the terminator.
  const char32_t mixed[] = {U'A', 0xE9, 0x20AC, 0x1F600, 0};
  EXPECT_EQ(LCopyUTF8FromUTF32Native(out, mixed, sizeof out), kLConvertOK);
  EXPECT_EQ(std::string(out), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

  // The x after the bad value shows that encoding goes on after a replacement, whereas the decoder
  // stops at malformed input.
  const char32_t outside[] = {0x110000, U'x', 0};
  EXPECT_EQ(LCopyUTF8FromUTF32Native(out, outside, sizeof out), kLConvertMalformed);
  EXPECT_EQ(std::string(out), "\xEF\xBF\xBDx");

  const char32_t surrogate[] = {0xD800, 0};  // written as three bytes, as the rule says
  EXPECT_EQ(LCopyUTF8FromUTF32Native(out, surrogate, sizeof out), kLConvertOK);
  EXPECT_EQ(std::string(out), "\xED\xA0\x80");

  // "A" and "é" fit in 4 bytes with the terminator; "€" does not and is not split.
  EXPECT_EQ(LCopyUTF8FromUTF32Native(out, mixed, 5), kLConvertOutputTooSmall);
  EXPECT_EQ(std::string(out), "A\xC3\xA9");

  // Converted to 32 unsigned bits, -1 is 0xFFFFFFFF, far above 0x10FFFF, so it takes the
  // replacement path.
  const wchar_t wide[] = {L'w', static_cast<wchar_t>(-1), 0};
  EXPECT_EQ(LCopyUTF8FromUTF32(out, wide, sizeof out), kLConvertMalformed);
  EXPECT_EQ(std::string(out), "w\xEF\xBF\xBD");
}

TEST(LUTF16Conversions, SurrogatePairsAndLoneSurrogates) {
  char16_t units[8];
  char32_t values[8];
  const char32_t emoji[] = {0x1F600, 0};
  EXPECT_EQ(LCopyUnicodeFromUTF32(units, emoji, 8), kLConvertOK);
  // 0x1F600 - 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten bits, 0x200,
  // give 0xDE00.
  EXPECT_EQ(std::u16string(units), u"\xD83D\xDE00");
  EXPECT_EQ(LCopyUTF32FromUnicode(values, units, 8), kLConvertOK);
  EXPECT_EQ(std::u32string(values), U"\U0001F600");
  // Two units leave one beside the terminator, but the pair needs two, so the output must stay
  // empty.
  EXPECT_EQ(LCopyUnicodeFromUTF32(units, emoji, 2), kLConvertOutputTooSmall);  // no half pair
  EXPECT_EQ(std::u16string(units), u"");

  // A surrogate without its partner reads as U+FFFD and does not swallow its neighbour.
  const char16_t lone[] = {0xD83D, u'A', 0xDE00, u'B', 0xD83D, 0};
  EXPECT_EQ(LCopyUTF32FromUnicode(values, lone, 8), kLConvertMalformed);
  EXPECT_EQ(std::u32string(values), U"\uFFFDA\uFFFDB\uFFFD");
  char utf8[32];
  EXPECT_EQ(LCopyUTF8FromUnicode(utf8, lone, sizeof utf8), kLConvertMalformed);
  // The literal is split because a hex escape takes every hex digit that follows: "\xBDA" would be
  // read as one escape, and B is a hex digit as well.
  EXPECT_EQ(std::string(utf8),
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD");

  EXPECT_EQ(LCharSetsSurrogatePairToCodePoint(0xD83D, 0xDE00), char32_t(0x1F600));
  char16_t high, low;
  // The largest scalar leaves 0xFFFFF after the subtraction, so both halves get 0x3FF and reach
  // the tops of their surrogate ranges.
  LCharSetsCodePointToSurrogatePair(0x10FFFF, high, low);
  EXPECT_EQ(high, 0xDBFF);
  EXPECT_EQ(low, 0xDFFF);
  LCharSetsCodePointToSurrogatePair(0x41, high, low);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(low, 0x41);
  EXPECT_TRUE(LIsUTF16SurrogateHigh(0xDBFF));
  EXPECT_FALSE(LIsUTF16SurrogateHigh(0xDC00));
  EXPECT_TRUE(LIsUTF16SurrogateLow(0xDC00));
  EXPECT_FALSE(LIsUTF16SurrogateLow(0xE000));
}

// Converts a whole buffer in one iconv call; bytes counts the input without a terminator. The
// output room of four times the input and 16 bytes is ample for the UTF pairs used here, since
// UTF-16 grows by at most half when it becomes UTF-8.
std::string IconvAll(const char* to, const char* from, const void* data, size_t bytes) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(bytes * 4 + 16, '\0');
  char* source = static_cast<char*>(const_cast<void*>(data));
  char* target = out.data();
  size_t sourceLeft = bytes, targetLeft = out.size();
  EXPECT_NE(iconv(cd, &source, &sourceLeft, &target, &targetLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv lowers targetLeft by what it writes, so the difference is the length of the result.
  out.resize(out.size() - targetLeft);
  return out;
}

// Every Unicode scalar value, through UTF-8, UTF-16 and UTF-32 and back, checked against the
// system's iconv as an independent encoder.
TEST(LUTFConversions, RoundTripOverEveryScalarValue) {
  // Starts at 1 because 0 would end the text for the converters, and skips the surrogates, which
  // strict UTF-8 decoding refuses.
  std::u32string all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  }
  std::vector<char> utf8(all.size() * 4 + 1);
  ASSERT_EQ(LCopyUTF8FromUTF32Native(utf8.data(), all.c_str(), utf8.size()), kLConvertOK);
  const std::string encoded(utf8.data());
  // The units are handed over as they lie in memory, so the LE names fit a little-endian host.
  // Naming the byte order also keeps iconv from expecting or writing a byte order mark.
  EXPECT_EQ(encoded, IconvAll("UTF-8", "UTF-32LE", all.data(), all.size() * 4));

  // Two units for each value is the worst case, a surrogate pair, plus one for the terminator.
  std::vector<char16_t> utf16(all.size() * 2 + 1);
  ASSERT_EQ(LCopyUnicodeFromUTF8(utf16.data(), encoded.c_str(), utf16.size()), kLConvertOK);
  const std::u16string units(utf16.data());
  EXPECT_EQ(IconvAll("UTF-8", "UTF-16LE", units.data(), units.size() * 2), encoded);

  std::vector<char32_t> utf32(all.size() + 1);
  // One unit for each value and one for the terminator is an exact fit, so a converter that asks
  // for more room than it needs fails here.
  ASSERT_EQ(LCopyUTF32FromUnicode(utf32.data(), units.c_str(), utf32.size()), kLConvertOK);
  EXPECT_EQ(std::u32string(utf32.data()), all);
  ASSERT_EQ(LCopyUTF32FromUTF8Native(utf32.data(), encoded.c_str(), utf32.size()), kLConvertOK);
  EXPECT_EQ(std::u32string(utf32.data()), all);

  std::vector<char16_t> fromUTF32(all.size() * 2 + 1);
  ASSERT_EQ(LCopyUnicodeFromUTF32(fromUTF32.data(), all.c_str(), fromUTF32.size()), kLConvertOK);
  EXPECT_EQ(std::u16string(fromUTF32.data()), units);
  ASSERT_EQ(LCopyUTF8FromUnicode(utf8.data(), units.c_str(), utf8.size()), kLConvertOK);
  EXPECT_EQ(std::string(utf8.data()), encoded);

  std::vector<wchar_t> wide(all.size() + 1);
  ASSERT_EQ(LCopyUTF32FromUTF8(wide.data(), encoded.c_str(), wide.size()), kLConvertOK);
  EXPECT_EQ(utf8strlen(encoded.c_str()), all.size());
  ASSERT_EQ(LCopyUTF8FromUTF32(utf8.data(), wide.data(), utf8.size()), kLConvertOK);
  EXPECT_EQ(std::string(utf8.data()), encoded);
}

TEST(LUTF8Counting, LengthRuleIndexesAndBoundaries) {
  // The leads are the first and last byte of the length classes, matched by position with lengths.
  // 0xBF, a continuation byte, counts as 1, so a scan over broken text still moves forward.
  const unsigned char leads[] = {0x41, 0xBF, 0xC0, 0xDF, 0xE0, 0xEF, 0xF0, 0xF7, 0xF8, 0xFB, 0xFC};
  const size_t lengths[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6};
  for (size_t i = 0; i < sizeof leads; ++i) {
    EXPECT_EQ(LGetUTF8CharacterByteCount(leads[i]), lengths[i]) << int(leads[i]);
  }
  // The characters start at bytes 0, 1, 3 and 7 and the terminator is at 8; the offsets below
  // follow from this.
  const char* text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(utf8strlen(text), 4u);
  EXPECT_EQ(utf8strlen("a\xF0"), 2u);  // a cut sequence counts once; the terminator stops it
  EXPECT_EQ(LCharsetsUTF8CharIndexToByteIndex(text, 2), 3u);
  EXPECT_EQ(LCharsetsCharIndexToArrayIndex(text, 3), 7u);
  EXPECT_EQ(LCharsetsUTF8CharIndexToByteIndex(text, 99), 8u);
  EXPECT_EQ(LCharsetsUTF8ByteIndexToCharIndex(text, 3), 2u);
  EXPECT_EQ(LCharsetsUTF8ByteIndexToCharIndex(text, 4), 3u);  // 😀 starts before byte 4
  EXPECT_EQ(LCharsetsUTF8ByteIndexToCharIndex(text, 99), 4u);
  EXPECT_EQ(LGetUTF8CharacterByteIndex(text + 3), 0u);
  EXPECT_EQ(LGetUTF8CharacterByteIndex(text + 6), 3u);
  EXPECT_EQ(LGetUTF8CharacterByteIndex(text + 2), 1u);
}

TEST(LUTF8Counting, Utf8strlcpyNeverSplitsACharacter) {
  struct Case {
    const char* in;
    size_t size;
    const char* expected;
  };
  // "a" and the four-byte character need 6 bytes with the terminator, so size 5 must drop the
  // whole character although three of its bytes would fit.
  const Case cases[] = {
      {"a\xC3\xA9", 3, "a"},
      {"a\xC3\xA9", 4, "a\xC3\xA9"},
      {"a\xF0\x9F\x98\x80"
       "b",
       5, "a"},
      {"a\xF0\x9F\x98\x80"
       "b",
       6, "a\xF0\x9F\x98\x80"},
      {"abc", 1, ""},
      {"abc", 3, "ab"},
  };
  for (const Case& c : cases) {
    char out[16];
    // The full input length comes back even after a cut, so a caller can detect one by a result
    // that is not below size.
    EXPECT_EQ(utf8strlcpy(out, c.in, c.size), std::strlen(c.in));
    EXPECT_STREQ(out, c.expected) << c.in << " in " << c.size;
  }
}

TEST(LUTFStringForms, ReserveEnoughForTheWholeText) {
  const char* text = "\U0001F600\U0001F601 ok é";
  LStringLongTemplate<char16_t> units;
  EXPECT_EQ(LCopyToUnicode(units, text), kLConvertOK);  // two units per astral character
  EXPECT_EQ(std::u16string(units.GetString()), u"\U0001F600\U0001F601 ok é");
  // Two surrogate pairs make 4 units and " ok é" adds 5.
  EXPECT_EQ(units.GetLength(), 9u);

  LStringLongTemplate<char> back;
  EXPECT_EQ(LCopyFromUnicode(back, units.GetString()), kLConvertOK);
  EXPECT_STREQ(back.GetString(), text);
  EXPECT_EQ(back.GetLength(), std::strlen(text));

  LStringLongTemplate<char16_t> again;
  EXPECT_EQ(LCopyUnicodeFromUTF8(again, back), kLConvertOK);
  EXPECT_TRUE(again == units);
  LStringLongTemplate<char> narrow;
  EXPECT_EQ(LCopyUTF8FromUnicode(narrow, again), kLConvertOK);
  EXPECT_TRUE(narrow == back);

  char one[4];
  EXPECT_EQ(LCopyFromUnicode(one, u'€'), 3u);
  EXPECT_STREQ(one, "\xE2\x82\xAC");
}

TEST(LCharSetHelpers, BigEndianFieldsAndVariationSelectors) {
  // Four units of field plus the zero that terminate adds.
  char16_t field[5];
  EXPECT_EQ(LCopyToBigEndianUnicode(field, u"AB", 4, false), 4u);
  // Compared as bytes, so the expected order does not depend on the host; the two units after "AB"
  // are the space padding.
  const unsigned char expected[] = {0x00, 0x41, 0x00, 0x42, 0x00, 0x20, 0x00, 0x20};
  EXPECT_EQ(std::memcmp(field, expected, sizeof expected), 0);
  EXPECT_EQ(LCopyToBigEndianUnicode(field, u"ABCDEF", 4, true), 4u);
  EXPECT_EQ(field[4], 0);
  EXPECT_EQ(LCopyToBigEndianUnicode(field, u"A", 4, true), 1u);
  EXPECT_EQ(field[1], 0);

  LStringLongTemplate<char16_t> heart(u"\u2764\uFE0F and \uFE00x\uFE0F");
  // Ten units go in and three selectors are dropped, one of them at the very end, which leaves 7.
  LRemoveVarSelectorFromUnicode(heart);
  EXPECT_EQ(std::u16string(heart.GetString()), u"\u2764 and x");
  EXPECT_EQ(heart.GetLength(), 7u);
}

TEST(LCharSetHelpers, ClassificationTables) {
  struct Case {
    uint32_t c;
    bool leftToRight;
  };
  // Neighbours on both sides of the table's range ends: 0x05BE stands alone between two
  // left-to-right values, and 0x200E and 0x200F differ by one but fall on opposite sides.
  const Case cases[] = {
      {0x0041, true},  {0x05BD, true}, {0x05BE, false}, {0x05BF, true},  {0x05D0, false}, {0x05EA, false},
      {0x05EB, true},  {0x0620, true}, {0x0621, false}, {0x200F, false}, {0x200E, true},  {0xFB1E, true},
      {0xFB1F, false}, {0xFE75, true}, {0xFEFC, false}, {0xFEFD, true},  {0x1F600, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LCharsetsIsLeftToRight(static_cast<wchar_t>(c.c)), c.leftToRight) << std::hex << c.c;
  }
  EXPECT_TRUE(LCharsetsIsValidASCII("plain\x7F"));
  EXPECT_FALSE(LCharsetsIsValidASCII("caf\xC3\xA9"));
}

}  // namespace
