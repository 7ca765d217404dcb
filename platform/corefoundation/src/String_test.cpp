/*
 * Tests the string functions end to end: conversion to and from byte encodings, rejection of
 * malformed input, UTF-16 indexing, C string access, sharing, appending and number parsing.
 * BytesIn and FromBytes are the two directions of conversion, and the round-trip tests chain them
 * and compare the result with the original. Expected text is spelled as UTF-8 escapes, while
 * lengths and ranges count UTF-16 units.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;
using pelkin::cf::testing::Text;

// Converts the whole string in two passes, one to measure and one to fill. With external set, the
// output also carries a byte-order mark where the encoding has one.
std::string BytesIn(CFStringRef string, CFStringEncoding encoding, bool external = false) {
  CFIndex used = 0;
  const CFIndex length = CFStringGetLength(string);
  // With no buffer the call stores nothing and just reports the bytes needed in used.
  CFStringGetBytes(string, CFRangeMake(0, length), encoding, 0, external, nullptr, 0, &used);
  std::string bytes(static_cast<size_t>(used), '\0');
  const CFIndex converted = CFStringGetBytes(string, CFRangeMake(0, length), encoding, 0, external,
                                             reinterpret_cast<UInt8*>(bytes.data()), used, &used);
  // The return value counts UTF-16 units converted, so a smaller number means conversion stopped
  // at something the encoding lacks.
  EXPECT_EQ(converted, length);
  return bytes;
}

// Passes the size explicitly, so zero bytes inside UTF-16 and UTF-32 data are kept. Returns null
// when the bytes are not valid in the encoding.
CFStringRef FromBytes(const std::string& bytes, CFStringEncoding encoding) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                 static_cast<CFIndex>(bytes.size()), encoding, false);
}

TEST(StringTest, EncodingsRoundTrip) {
  const struct {
    const char* utf8;
    CFStringEncoding encoding;
    // Size in bytes without a mark. The note and " music" are 7 characters but 8 UTF-16 units, as
    // the note needs a surrogate pair: 4 + 6 = 10 bytes in UTF-8, 8 * 2 = 16 in UTF-16 and 7 * 4 =
    // 28 in UTF-32.
    size_t encoded_size;
  } cases[] = {
      {"plain ASCII", kCFStringEncodingASCII, 11},
      {"na\xC3\xAFve caf\xC3\xA9", kCFStringEncodingISOLatin1, 10},
      {"\xE2\x84\xA2 \xE2\x88\x9E \xC3\x84", kCFStringEncodingMacRoman, 5},  // TM, infinity, A umlaut
      {"\xF0\x9F\x8E\xB5 music", kCFStringEncodingUTF8, 10},
      {"\xF0\x9F\x8E\xB5 music", kCFStringEncodingUTF16, 16},
      {"\xF0\x9F\x8E\xB5 music", kCFStringEncodingUTF16BE, 16},
      {"\xF0\x9F\x8E\xB5 music", kCFStringEncodingUTF16LE, 16},
      {"\xF0\x9F\x8E\xB5 music", kCFStringEncodingUTF32, 28},
      {"\xF0\x9F\x8E\xB5 music", kCFStringEncodingUTF32BE, 28},
      {"", kCFStringEncodingUTF16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.utf8) + " in " + std::to_string(c.encoding));
    Ref<CFStringRef> original(MakeString(c.utf8));
    // Stops the test here on failure, since the conversions below need a string.
    ASSERT_NE(original.get(), nullptr);
    const std::string bytes = BytesIn(original, c.encoding);
    EXPECT_EQ(bytes.size(), c.encoded_size);
    Ref<CFStringRef> back(FromBytes(bytes, c.encoding));
    EXPECT_TRUE(CFEqual(original, back)) << Text(back);
    // The external form carries a byte-order mark that the reader honours.
    Ref<CFStringRef> external(FromBytes(BytesIn(original, c.encoding, true), c.encoding));
    EXPECT_TRUE(CFEqual(original, external));
  }
}

TEST(StringTest, ByteOrderIsNativeOrTakenFromTheMark) {
  // The lengths are given because the literals contain zero bytes, at which a plain C string would
  // end.
  const std::string big_with_mark("\xFE\xFF\x00h\x00i", 6);
  const std::string little_with_mark("\xFF\xFEh\x00i\x00", 6);
  // Without a mark the host's order applies, so this literal assumes a little-endian machine.
  const std::string native("h\x00i\x00", 4);
  for (const std::string& bytes : {big_with_mark, little_with_mark, native}) {
    Ref<CFStringRef> string(FromBytes(bytes, kCFStringEncodingUTF16));
    EXPECT_EQ(Text(string), "hi");
  }
  // An encoding that names its order needs no mark.
  Ref<CFStringRef> big(FromBytes(std::string("\x00h\x00i", 4), kCFStringEncodingUTF16BE));
  EXPECT_EQ(Text(big), "hi");
}

TEST(StringTest, InvalidInputGivesNull) {
  const struct {
    const char* why;
    // A std::string, because several inputs contain zero bytes. In the lone high surrogate row the
    // literal is split since 'a' is a hex digit and would otherwise extend the escape before it.
    // The UTF-32 row holds 0x110000, one past the last code point.
    std::string bytes;
    CFStringEncoding encoding;
  } cases[] = {
      {"truncated UTF-8", "ab\xC3", kCFStringEncodingUTF8},
      {"overlong UTF-8", "\xC0\xAF", kCFStringEncodingUTF8},
      {"UTF-8 surrogate", "\xED\xA0\x80", kCFStringEncodingUTF8},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kCFStringEncodingUTF8},
      {"stray continuation", "\x80", kCFStringEncodingUTF8},
      {"8-bit in ASCII", "caf\xE9", kCFStringEncodingASCII},
      {"odd UTF-16 length", std::string("a\x00b", 3), kCFStringEncodingUTF16LE},
      {"lone high surrogate",
       std::string("\x3D\xD8"
                   "a\x00",
                   4),
       kCFStringEncodingUTF16LE},
      {"lone low surrogate", std::string("\x00\xDC", 2), kCFStringEncodingUTF16LE},
      {"UTF-32 beyond range", std::string("\x00\x00\x11\x00", 4), kCFStringEncodingUTF32LE},
      {"unsupported encoding", "abc", 0x0A01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FromBytes(c.bytes, c.encoding), nullptr);
  }
  // A high surrogate must be followed by a low one, and 'x' is not.
  const UniChar lone[] = {0xD800, 'x'};
  EXPECT_EQ(CFStringCreateWithCharacters(nullptr, lone, 2), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
}

// iconv's Mac OS Roman table is an independent oracle for ours.
TEST(StringTest, MacRomanAgreesWithIconv) {
  iconv_t to_utf8 = iconv_open("UTF-8", "MACINTOSH");
  if (to_utf8 == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "iconv has no MACINTOSH table";
  // Counts the bytes really checked, so that a table where most conversions fail cannot pass
  // unnoticed.
  int compared = 0;
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* in_p = in;
    char* out_p = out;
    // iconv advances the pointers and lowers the counts, so all four are set again for each byte;
    // what was written is sizeof out - out_left.
    size_t in_left = 1, out_left = sizeof out;
    if (iconv(to_utf8, &in_p, &in_left, &out_p, &out_left) == static_cast<size_t>(-1)) continue;
    // Known variants of the table: 0xC6 is INCREMENT (iconv: GREEK DELTA), 0xDB the euro
    // (older tables: the currency sign), 0xF0 the maker's logo in the private-use area.
    if (byte == 0xC6 || byte == 0xDB || byte == 0xF0) continue;
    Ref<CFStringRef> ours(FromBytes(std::string(1, static_cast<char>(byte)), kCFStringEncodingMacRoman));
    EXPECT_EQ(Text(ours), std::string(out, sizeof out - out_left)) << "byte " << byte;
    // Checks the reverse direction too: the character must map back to the byte it came from.
    EXPECT_EQ(BytesIn(ours, kCFStringEncodingMacRoman), std::string(1, static_cast<char>(byte)));
    ++compared;
  }
  iconv_close(to_utf8);
  // The range has 128 bytes and three are skipped as variants, so at most 125 can be compared; 120
  // leaves room for a few that iconv rejects.
  EXPECT_GE(compared, 120);
}

TEST(StringTest, LengthsAndIndexesCountUTF16Units) {
  Ref<CFStringRef> string(MakeString("a\xF0\x9F\x8E\xB5\xC3\xA9"));  // a, U+1F3B5, e acute
  // One unit for 'a', two for U+1F3B5 and one for the accented e, although the text takes 7 bytes
  // in UTF-8.
  EXPECT_EQ(CFStringGetLength(string), 4);
  UniChar units[4] = {};
  CFStringGetCharacters(string, CFRangeMake(0, 4), units);
  EXPECT_EQ(units[0], 'a');
  // 0x1F3B5 - 0x10000 is 0xF3B5. Its top ten bits, 0x3C, are added to 0xD800 and its low ten,
  // 0x3B5, to 0xDC00.
  EXPECT_EQ(units[1], 0xD83C);
  EXPECT_EQ(units[2], 0xDFB5);
  EXPECT_EQ(units[3], 0xE9);
  EXPECT_EQ(CFStringGetCharacterAtIndex(string, 3), 0xE9);
  // Starts on the high surrogate, so the pair stays whole.
  Ref<CFStringRef> tail(CFStringCreateWithSubstring(nullptr, string, CFRangeMake(1, 3)));
  EXPECT_EQ(Text(tail), "\xF0\x9F\x8E\xB5\xC3\xA9");
  EXPECT_EQ(CFStringCreateWithSubstring(nullptr, string, CFRangeMake(2, 1)), nullptr);  // half a pair
  EXPECT_EQ(CFStringCreateWithSubstring(nullptr, string, CFRangeMake(3, 2)), nullptr);  // past the end
  Ref<CFStringRef> from_units(CFStringCreateWithCharacters(nullptr, units, 4));
  EXPECT_TRUE(CFEqual(from_units, string));
}

TEST(StringTest, CStringConversionNeedsRoomAndRepresentableText) {
  Ref<CFStringRef> string(MakeString("caf\xC3\xA9"));
  char buffer[8];
  // The text takes 5 bytes in UTF-8 and the terminator one more, so 6 is the smallest size that
  // works and 5 fails below. In Latin-1 it takes 4, so 5 is enough.
  EXPECT_TRUE(CFStringGetCString(string, buffer, 6, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "caf\xC3\xA9");
  EXPECT_FALSE(CFStringGetCString(string, buffer, 5, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(string, buffer, 5, kCFStringEncodingISOLatin1));
  EXPECT_STREQ(buffer, "caf\xE9");
  EXPECT_FALSE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingASCII));
  // The direct pointer is refused for ASCII because the accented e is not representable there.
  EXPECT_EQ(CFStringGetCStringPtr(string, kCFStringEncodingASCII), nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(string, kCFStringEncodingUTF8), "caf\xC3\xA9");

  // A loss byte stands in for what the encoding lacks; without one conversion stops there.
  UInt8 bytes[8];
  CFIndex used = 0;
  // The return value counts units consumed and used counts bytes written. They can differ, as one
  // unit may need several bytes.
  EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 4), kCFStringEncodingASCII, '?', false, bytes, 8, &used), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(used)), "caf?");
  EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 4), kCFStringEncodingASCII, 0, false, bytes, 8, &used), 3);
  EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, bytes, 4, &used), 3);
  EXPECT_EQ(used, 3);  // the two-byte character did not fit

  // One UTF-16 unit needs at most 3 bytes in UTF-8, since the 4-byte characters take two units: 4
  // * 3 = 12.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF16), 8);
  // Three times this length does not fit in a CFIndex, so the answer is kCFNotFound instead of a
  // wrapped number.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(LONG_MAX / 2, kCFStringEncodingUTF8), kCFNotFound);
}

TEST(StringTest, ConstantStringsAreInternedAndCopiesOfImmutableStringsShare) {
  CFStringRef a = CFSTR("interned text");
  CFStringRef b = CFStringMakeConstantString("interned text");
  // Compares pointers: equal constant text gives the same object, whether through the macro or the
  // function.
  EXPECT_EQ(a, b);
  EXPECT_EQ(CFSTR("interned text"), a);
  Ref<CFStringRef> made(MakeString("interned text"));
  // A string made at run time is a separate object even with the same text, so callers must
  // compare with CFEqual.
  EXPECT_NE(made.get(), a);
  EXPECT_TRUE(CFEqual(made, a));
  Ref<CFStringRef> copy(CFStringCreateCopy(nullptr, made));
  // Copying an immutable string gives back the same object, as its text cannot change.
  EXPECT_EQ(copy.get(), made.get());
}

TEST(StringTest, MutableStringsAppendAndCopiesDetach) {
  Ref<CFMutableStringRef> text(CFStringCreateMutable(nullptr, 0));
  CFStringAppendCString(text, "ab", kCFStringEncodingUTF8);
  CFStringAppend(text, CFSTR("\xC3\xA9"));
  // The pair must be appended in one call, as a lone half is not valid text.
  const UniChar more[] = {0xD83C, 0xDFB5};
  CFStringAppendCharacters(text, more, 2);
  CFStringAppendCString(text, "\xFF", kCFStringEncodingUTF8);  // invalid: nothing appended
  CFStringAppendFormat(text, nullptr, CFSTR("-%d"), 7);
  EXPECT_EQ(Text(text), "ab\xC3\xA9\xF0\x9F\x8E\xB5-7");
  // Units: two letters, one accented e, two for the note and two for "-7".
  EXPECT_EQ(CFStringGetLength(text), 7);
  // The source is mutable, so this copy needs its own text; it must still have 7 units after the
  // append below.
  Ref<CFStringRef> frozen(CFStringCreateCopy(nullptr, text));
  // Source and target are the same object, so the append reads from the text it is growing.
  CFStringAppend(text, text);
  EXPECT_EQ(CFStringGetLength(text), 14);
  EXPECT_EQ(CFStringGetLength(frozen), 7);
  // The cast gets past the type, but the object is still immutable, so the append has no effect.
  CFStringAppendCString(const_cast<CFMutableStringRef>(CFSTR("constant")), "x", kCFStringEncodingUTF8);
  EXPECT_EQ(CFStringGetLength(CFSTR("constant")), 8);
}

TEST(StringTest, PrefixesSuffixesAndNumbers) {
  Ref<CFStringRef> string(MakeString("  42.5 apples"));
  // Leading spaces are skipped and the integer ends at the dot, while the double reads on to the
  // space before "apples".
  EXPECT_EQ(CFStringGetIntValue(string), 42);
  EXPECT_DOUBLE_EQ(CFStringGetDoubleValue(string), 42.5);
  EXPECT_TRUE(CFStringHasPrefix(string, CFSTR("  42")));
  EXPECT_TRUE(CFStringHasSuffix(string, CFSTR("apples")));
  EXPECT_FALSE(CFStringHasSuffix(string, CFSTR("pears")));
  Ref<CFStringRef> huge(MakeString("99999999999"));
  // A value too large for 32 bits is clamped to the maximum, not wrapped.
  EXPECT_EQ(CFStringGetIntValue(huge), INT32_MAX);
}

}  // namespace
