/*
 * Checks the legacy conversions against the system's iconv and against literal bytes. A table
 * pairs the functions of each set with its iconv name and a sample text, and two tests walk that
 * table with Oracle supplying the expected result. The other tests pin down what a table cannot
 * show: cut output, bad input, failed opens, growth of the string forms, and how the conversions
 * by code page number and the ANSI helpers differ from the fixed-buffer forms.
 */
#include "lib/core/LCharSetLegacy.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "lib/core/LCharSetUTF.h"
#include "lib/core/LCodePage.h"

namespace {

// The system's iconv on the same bytes, as the oracle; false when it refuses them.
bool Oracle(const char* to, const char* from, const std::string& in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The buffer leaves ample room for wider forms and escapes, so a refusal is not just a lack of
  // space.
  std::string buffer(in.size() * 8 + 16, '\0');
  char* source = const_cast<char*>(in.data());
  char* target = buffer.data();
  size_t sourceLeft = in.size(), targetLeft = buffer.size();
  // The second call adds the closing shift sequence, as the tested code does. Without it the
  // expected ISO-2022-JP bytes would lack the last escape, since that sample ends in kana.
  bool ok = iconv(cd, &source, &sourceLeft, &target, &targetLeft) != static_cast<size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &target, &targetLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  out.assign(buffer.data(), buffer.size() - targetLeft);
  return ok;
}

using FixedForm = bool (*)(char*, const char*, size_t);
using StringForm = bool (*)(LStringLongTemplate<char>&, const char*);

// Within a row, from and to are either both set or both null, and so are the two string forms. The
// tests rely on this and check one pointer of each pair.
struct LegacySet {
  const char* name;
  const char* iconvName;
  FixedForm from;
  FixedForm to;
  StringForm fromString;  // null where the set has no string form
  StringForm toString;
  const char* sample;  // UTF-8 text that the set can represent
};

// The same function name appears twice in many rows; the type of the field selects the fixed or
// the string overload.
const LegacySet kSets[] = {
    {"ISO88591", "ISO-8859-1", LCopyFromISO88591, LCopyToISO88591, LCopyFromISO88591, LCopyToISO88591,
     "Grüße, garçon! ¿Qué? ©"},
    {"WIN1251", "WINDOWS-1251", LCopyFromWIN1251, LCopyToWIN1251, nullptr, nullptr, "Привет, мир — «ёж» №5"},
    {"WIN1252", "WINDOWS-1252", LCopyFromWIN1252, LCopyToWIN1252, LCopyFromWIN1252, LCopyToWIN1252,
     "€5 “quoted” – Œuvre ™ š"},
    {"SHIFTJIS932", "SHIFT-JIS", LCopyFromSHIFTJIS932, LCopyToSHIFTJIS932, LCopyFromSHIFTJIS932, LCopyToSHIFTJIS932,
     "こんにちは世界、カタカナ abc"},
    {"ISO2022JP", "ISO-2022-JP", LCopyFromISO2022JP, LCopyToISO2022JP, LCopyFromISO2022JP, LCopyToISO2022JP,
     "日本語 and ascii かな"},
    {"EUCKR", "EUC-KR", LCopyFromEUCKR, LCopyToEUCKR, LCopyFromEUCKR, LCopyToEUCKR, "안녕하세요 세계 123"},
    {"ISO88595", "ISO-8859-5", LCopyFromISO88595, LCopyToISO88595, LCopyFromISO88595, LCopyToISO88595,
     "Съешь же ещё этих"},
    {"GB18030", "GB18030", LCopyFromGB18030, LCopyToGB18030, LCopyFromGB18030, LCopyToGB18030, "中文测试 \U0001F600 ẞ"},
    {"KOI8R", "KOI8-R", LCopyFromKOI8R, LCopyToKOI8R, LCopyFromKOI8R, LCopyToKOI8R, "Привет, мир"},
    {"BIG5", "BIG5", LCopyFromBIG5, LCopyToBIG5, nullptr, nullptr, "繁體中文測試"},
    {"GBK", "GBK", LCopyFromGBK, LCopyToGBK, nullptr, nullptr, "简体中文测试"},
    {"WIN1256", "WINDOWS-1256", LCopyFromWIN1256, LCopyToWIN1256, LCopyFromWIN1256, LCopyToWIN1256, "مرحبا بالعالم"},
    {"ISO88592", "ISO-8859-2", LCopyFromISO88592, LCopyToISO88592, LCopyFromISO88592, LCopyToISO88592,
     "Zażółć gęślą jaźń"},
    {"MacRoman", "macintosh", LCopyFromMacRoman, LCopyToMacRoman, LCopyFromMacRoman, LCopyToMacRoman, "Café ƒ∂ß π≈ √"},
    {"IBM437", "ISO-8859-1", nullptr, nullptr, LCopyFromIBM437, LCopyToIBM437, "Grüße ±"},
};

// Each set against the system's iconv: encoding the sample gives iconv's bytes, and decoding
// those bytes gives the sample back, in the fixed and the string forms.
TEST(LCharSetLegacy, EverySetAgreesWithIconv) {
  for (const LegacySet& set : kSets) {
    SCOPED_TRACE(set.name);
    std::string bytes;
    // An ASSERT leaves the whole test, so a set that iconv cannot open also stops the rows after
    // it from being checked.
    ASSERT_TRUE(Oracle(set.iconvName, "UTF-8", set.sample, bytes));
    ASSERT_FALSE(bytes.empty());
    // Each sample must fit here with its terminator, both as UTF-8 and in its own set.
    char out[256];
    if (set.to != nullptr) {
      EXPECT_TRUE(set.to(out, set.sample, sizeof out));
      EXPECT_EQ(std::string(out), bytes);
      // Decoding starts from the bytes iconv produced, copied outside out, so the buffer can be
      // reused for the result.
      EXPECT_TRUE(set.from(out, bytes.c_str(), sizeof out));
      EXPECT_STREQ(out, set.sample);
    }
    if (set.toString != nullptr) {
      LStringLongTemplate<char> s;
      EXPECT_TRUE(set.toString(s, set.sample));
      EXPECT_EQ(std::string(s.GetString()), bytes);
      // Comparing the stored length as well catches a string whose length disagrees with its
      // terminator.
      EXPECT_EQ(s.GetLength(), bytes.size());
      EXPECT_TRUE(set.fromString(s, bytes.c_str()));
      EXPECT_STREQ(s.GetString(), set.sample);
      EXPECT_EQ(s.GetLength(), std::strlen(set.sample));
    }
  }
}

// Single-byte sets, byte by byte over the whole range, against iconv.
TEST(LCharSetLegacy, SingleByteSetsDecodeEveryByteLikeIconv) {
  for (const LegacySet& set : kSets) {
    if (set.from == nullptr) continue;
    const std::string name = set.name;
    // A lone lead byte is an incomplete character in these multi-byte sets, so testing single
    // bytes would say little about them.
    if (name == "SHIFTJIS932" || name == "ISO2022JP" || name == "EUCKR" || name == "GB18030" || name == "BIG5" ||
        name == "GBK") {
      continue;
    }
    SCOPED_TRACE(set.name);
    // Zero is left out because it would end the input text.
    for (int byte = 1; byte < 256; ++byte) {
      const std::string in(1, static_cast<char>(byte));
      std::string expected;
      const bool valid = Oracle("UTF-8", set.iconvName, in, expected);
      char out[8];
      EXPECT_EQ(set.from(out, in.c_str(), sizeof out), valid) << byte;
      // For a refused byte the output must be empty, as no character came before it.
      EXPECT_EQ(std::string(out), valid ? expected : "") << byte;
    }
  }
}

TEST(LCharSetLegacy, DocumentedExamples) {
  char out[32];
  EXPECT_TRUE(LCopyFromSHIFTJIS932(out, "\x82\xA0", sizeof out));
  EXPECT_STREQ(out, "あ");
  EXPECT_TRUE(LCopyToKOI8R(out, "Привет", sizeof out));
  EXPECT_STREQ(out, "\xF0\xD2\xC9\xD7\xC5\xD4");
  // Sized by the input (6 bytes): the UTF-8 form needs 7, so the '!' is cut.
  EXPECT_FALSE(LCopyFromISO88591(out, "caf\xE9!"));
  // The three letters and the two bytes of é fill the five bytes left once one is kept for the
  // terminator.
  EXPECT_STREQ(out, "caf\xC3\xA9");
  EXPECT_TRUE(LCopyToISO88591(out, "caf\xC3\xA9"));
  EXPECT_STREQ(out, "caf\xE9");
}

TEST(LCharSetLegacy, StopsAtFullOutputOrBadInputKeepingWholeCharacters) {
  char out[8];
  // "ааааа" needs 10 bytes; 7 are available and the last character is never cut.
  EXPECT_FALSE(LCopyFromKOI8R(out, "\xC1\xC1\xC1\xC1\xC1", sizeof out));
  // Three letters of two bytes take six; the seventh byte stays unused because it cannot hold half
  // a letter.
  EXPECT_STREQ(out, "ааа");
  // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
  // one.
  EXPECT_FALSE(LCopyFromSHIFTJIS932(out,
                                    "a\x82\xA0\xFF"
                                    "b",
                                    sizeof out));
  EXPECT_STREQ(out, "aあ");  // 0xFF is not Shift-JIS: the conversion stops there
  EXPECT_FALSE(LCopyToWIN1252(out,
                              "ab\xE4\xB8\xAD"
                              "cd",
                              sizeof out));
  EXPECT_STREQ(out, "ab");  // 中 is not in Windows-1252
  EXPECT_FALSE(_LCharsetsConvert("UTF-8", "NO-SUCH-SET", out, "abc", sizeof out));
  EXPECT_STREQ(out, "");
  // The old text shows that a failed open empties the string instead of leaving it as it was.
  LStringLongTemplate<char> s("old");
  EXPECT_FALSE(_LCharsetsConvert("NO-SUCH-SET", "UTF-8", s, "abc"));
  EXPECT_STREQ(s.GetString(), "");
}

TEST(LCharSetLegacy, StringFormsGrowForStatefulAndWiderSets) {
  // Each kana costs 3 UTF-8 bytes but 2 bytes plus shift sequences in ISO-2022-JP.
  const char* text = "aあbいcう";
  std::string expected;
  ASSERT_TRUE(Oracle("ISO-2022-JP", "UTF-8", text, expected));
  // The first reservation is the input length plus one, so the result must be longer than the
  // input for this test to reach the growing path.
  ASSERT_GT(expected.size(), std::strlen(text));
  LStringLongTemplate<char> s;
  EXPECT_TRUE(LCopyToISO2022JP(s, text));
  EXPECT_EQ(std::string(s.GetString()), expected);

  const char* ancient = "\xE2\x82\xAC\xE2\x82\xAC";  // "€€": 4 bytes each in GB18030
  ASSERT_TRUE(Oracle("GB18030", "UTF-8", ancient, expected));
  EXPECT_TRUE(LCopyToGB18030(s, ancient));
  EXPECT_EQ(std::string(s.GetString()), expected);
}

TEST(LCodePage, EveryKnownCodePageOpensInBothDirections) {
  size_t count = 0;
  // The list of code pages ends with a zero entry.
  for (const unsigned* cp = LCharsetsKnownCodePages(); *cp != 0; ++cp, ++count) {
    const char* name = LCharsetsIconvNameForCodePage(*cp);
    ASSERT_NE(name, nullptr) << *cp;
    for (auto [to, from] : {std::pair{name, "UTF-8"}, std::pair{"UTF-8", name}}) {
      iconv_t cd = iconv_open(to, from);
      EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << *cp << " " << name;
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    char out[16];
    EXPECT_TRUE(LCopyToSpecificCodePage(*cp, out, "Abc 12", sizeof out)) << *cp;
  }
  // Without a minimum count, an empty list would let the loop pass without checking anything.
  EXPECT_GT(count, 40u);
}

TEST(LCodePage, ConvertsByNumberAndRefusesWhatItCannotDo) {
  char out[32];
  EXPECT_TRUE(LCopyToSpecificCodePage(1251, out, "Привет", sizeof out));
  EXPECT_STREQ(out, "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_TRUE(LCopyFromSpecificCodePage(1251, out, "\xCF\xF0\xE8\xE2\xE5\xF2", sizeof out));
  EXPECT_STREQ(out, "Привет");
  // Two kana need six bytes plus a terminator. Decoding by number cuts the text and still returns
  // true, unlike the fixed forms, which report a full output as false.
  EXPECT_TRUE(LCopyFromSpecificCodePage(932, out, "\x82\xA0\x82\xA2", 6));
  EXPECT_STREQ(out, "あ");  // cut by utf8strlcpy, never inside a character

  // The filler makes an emptied output distinguishable from one that was not touched.
  std::strcpy(out, "junk");
  EXPECT_FALSE(LCopyFromSpecificCodePage(12345, out, "abc", sizeof out));
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  EXPECT_FALSE(LCopyToSpecificCodePage(12345, out, "abc", sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(LCopyToSpecificCodePage(1252, out, "\xE4\xB8\xAD", sizeof out));  // 中
  EXPECT_STREQ(out, "");
  // Encoding by number does not cut: six characters do not fit in four bytes, so the call fails
  // and leaves nothing.
  EXPECT_FALSE(LCopyToSpecificCodePage(1252, out, "abcdef", 4));
  EXPECT_STREQ(out, "");

  LStringLongTemplate<char> s;
  EXPECT_TRUE(LCopyFromSpecificCodePage(20866, s, "\xF0\xD2\xC9\xD7\xC5\xD4"));
  EXPECT_STREQ(s.GetString(), "Привет");
  // C0 80 is an overlong form of zero and is malformed. The valid text before it is dropped as
  // well.
  EXPECT_FALSE(LCopyFromSpecificCodePage(65001, s, "bad \xC0\x80"));
  EXPECT_STREQ(s.GetString(), "");
}

TEST(LCodePage, AnsiReadsWindows1252AndWritesLatin1) {
  // Every assigned Windows-1252 byte reads as iconv reads it.
  for (int byte = 1; byte < 256; ++byte) {
    const std::string in(1, static_cast<char>(byte));
    std::string expected;
    // Bytes that iconv refuses are skipped, because there is no reference value to compare with.
    if (!Oracle("UTF-8", "WINDOWS-1252", in, expected)) continue;
    char out[8];
    EXPECT_TRUE(LCopyUTF8FromAnsi(out, in.c_str(), sizeof out));
    EXPECT_EQ(std::string(out), expected) << byte;
  }
  char16_t units[8];
  EXPECT_TRUE(LCopyUnicodeFromAnsi(units, "\x80\x81x", 8));
  // 0x80 reads as the euro sign, while the unassigned 0x81 comes through as the code point of the
  // same value.
  EXPECT_EQ(std::u16string(units), u"\u20AC\u0081x");

  char out[8];
  EXPECT_TRUE(LCopyAnsiFromUTF8(out, "caf\xC3\xA9", sizeof out));
  EXPECT_STREQ(out, "caf\xE9");
  // Reading and writing are not symmetrical: the euro sign can be read from 0x80 but cannot be
  // written back.
  EXPECT_FALSE(LCopyAnsiFromUTF8(out, "5\xE2\x82\xAC", sizeof out));  // € is not Latin-1
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(LCopyAnsiFromUnicode(out, u"x\u0100", sizeof out));
  EXPECT_STREQ(out, "");
  // A short buffer cuts the text and counts as success, whereas a character outside Latin-1 fails
  // and empties the output.
  EXPECT_TRUE(LCopyAnsiFromUnicode(out, u"abcdefghij", 4));
  EXPECT_STREQ(out, "abc");

  // Above 4096 units the scratch moves to the heap; the result is the same.
  const std::string longText(5000, 'q');
  std::vector<char> big(6000);
  EXPECT_TRUE(LCopyAnsiFromUTF8(big.data(), longText.c_str(), big.size()));
  EXPECT_EQ(std::string(big.data()), longText);
}

}  // namespace
