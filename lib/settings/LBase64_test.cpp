// The Base64 codec: the documented examples, the line-break and required-length rules, the
// decoder's bounds, and nettle's codec on random data.
#include <gtest/gtest.h>
#include <nettle/base64.h>

#include <random>
#include <string>
#include <vector>

#include "lib/settings/LBase64.h"

namespace {

// Checks the codec with fixed examples, exact sizes at line and buffer limits, and comparison with
// nettle. Most cases go through this helper and Decode, which wrap the string encoder and the
// bounded decoder in std::string. The fixed-buffer and allocating variants are called directly,
// since their failure results and bounds are what is tested.
std::string Encode(const std::string& bytes, unsigned flags) {
  LStringLongTemplate<char> out;
  LBase64Encode(out, bytes.data(), bytes.size(), flags);
  return out.GetString();
}

std::string Decode(const std::string& text) {
  // Counting the terminator keeps the buffer nonempty for empty text and makes the decoder meet
  // its zero-byte stop.
  std::vector<uint8_t> out(LBase64DecodeBufferSize(text.size() + 1));
  size_t n = LBase64DecodeTo(text.c_str(), text.size() + 1, out.data(), out.size());
  return std::string(out.begin(), out.begin() + long(n));
}

// The encoding cases cover remainders of 0, 1 and 2 bytes; FF EF BE splits into 63, 62, 62, 62 and
// so reaches both '/' and '+'.
TEST(LBase64, DocumentedExamples) {
  const struct {
    const char* bytes;
    unsigned flags;
    const char* text;
  } cases[] = {
      {"abc", 0, "YWJj"},         {"ab", 0, "YWI="}, {"ab", kLBase64NoPad, "YWI"}, {"a", 0, "YQ=="},
      {"a", kLBase64NoPad, "YQ"}, {"", 0, ""},       {"\xFF\xEF\xBE", 0, "/+++"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes, c.flags), c.text) << c.bytes;

  // A '=' in the middle is skipped rather than ending the text, and "Y" carries only 6 bits, so no
  // byte comes out.
  const struct {
    const char* text;
    const char* bytes;
  } decodes[] = {
      {"YW\nJj", "abc"}, {"YQ", "a"}, {"YQ==", "a"}, {"Y", ""}, {" Y W J j ", "abc"}, {"YW=Jj", "abc"},
  };
  for (const auto& d : decodes) EXPECT_EQ(Decode(d.text), d.bytes) << d.text;
}

TEST(LBase64, LineBreaksFollowEveryCompleteLine) {
  // 57 bytes are 19 groups, exactly one line of 76 characters, so the break comes even though
  // nothing follows.
  std::string text57 = Encode(std::string(57, 'x'), 0);
  EXPECT_EQ(text57.size(), 78u);
  EXPECT_EQ(text57.substr(76), "\r\n");
  std::string text58 = Encode(std::string(58, 'x'), 0);
  // 76 characters, 2 for the break and 4 for the padded last byte; that short second line gets no
  // break.
  EXPECT_EQ(text58.size(), 82u);
  EXPECT_EQ(text58.substr(76, 2), "\r\n");
  EXPECT_EQ(text58.find('\r', 78), std::string::npos);
  // 56 bytes fill 76 characters with a partial group: no complete line of 19 groups.
  EXPECT_EQ(Encode(std::string(56, 'x'), 0).size(), 76u);
  EXPECT_EQ(Encode(std::string(57, 'x'), kLBase64NoCRLF).size(), 76u);
  EXPECT_EQ(Decode(text58), std::string(58, 'x'));
}

TEST(LBase64, RequiredLengthCoversWhatIsWritten) {
  EXPECT_EQ(Base64EncodeGetRequiredLength(3, 0), 4 + 2);
  EXPECT_EQ(Base64EncodeGetRequiredLength(3, kLBase64NoCRLF), 4);
  EXPECT_EQ(Base64EncodeGetRequiredLength(1, kLBase64NoCRLF), 4);
  EXPECT_EQ(Base64EncodeGetRequiredLength(1, kLBase64NoCRLF | kLBase64NoPad), 4);
  EXPECT_EQ(Base64EncodeGetRequiredLength(57, 0), 76 + 2 * 1 + 2);
  EXPECT_EQ(Base64EncodeGetRequiredLength(0, kLBase64NoCRLF), 0);
  EXPECT_EQ(Base64EncodeGetRequiredLength(-1, 0), 0);
  EXPECT_EQ(Base64EncodeGetRequiredLength(2000000000, 0), 0);  // would not fit in an int
  // The values 0 to 3 are all combinations of the two option bits.
  for (unsigned flags = 0; flags < 4; ++flags) {
    for (int n = 0; n < 1000; ++n) {
      ASSERT_GE(size_t(Base64EncodeGetRequiredLength(n, flags)), LBase64EncodedLength(size_t(n), flags))
          << n << " flags " << flags;
      ASSERT_EQ(Encode(std::string(size_t(n), '\x5A'), flags).size(), LBase64EncodedLength(size_t(n), flags));
    }
  }
}

TEST(LBase64, DecodeBase64CharAlphabet) {
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Running past 255 also checks the range guard ahead of the table lookup.
  for (unsigned c = 0; c < 300; ++c) {
    size_t at = c < 256 && c != 0 ? alphabet.find(char(c)) : std::string::npos;
    EXPECT_EQ(DecodeBase64Char(c), at == std::string::npos ? -1 : int(at)) << c;
  }
}

TEST(LBase64, FixedBufferFailsRatherThanCutting) {
  char out[kLBase64FixedBufferSize];
  std::string fits(192, 'q');  // 256 characters
  ASSERT_TRUE(LBase64EncodeFixed(out, fits.data(), fits.size(), kLBase64NoCRLF));
  EXPECT_EQ(Decode(out), fits);
  std::string tooLong(195, 'q');  // 260 characters
  // 260 characters would fill the buffer and leave no place for the terminator. The buffer still
  // holds the earlier text, so the next check proves that failure empties it.
  EXPECT_FALSE(LBase64EncodeFixed(out, tooLong.data(), tooLong.size(), kLBase64NoCRLF));
  EXPECT_STREQ(out, "");
  // 189 bytes are 252 characters, and 3 line breaks make 258.
  EXPECT_TRUE(LBase64EncodeFixed(out, tooLong.data(), 189, 0));
  // 192 bytes are 64 groups: 256 characters and 3 breaks make 262, so the same input that fits
  // without breaks is refused with them.
  EXPECT_FALSE(LBase64EncodeFixed(out, tooLong.data(), 192, 0));
}

TEST(LBase64, DecoderStaysWithinItsBuffer) {
  // The 0xEE filler shows any write past the capacity of 4 passed below.
  std::vector<uint8_t> out(5, 0xEE);
  EXPECT_EQ(LBase64DecodeTo("YWJjZGVmZ2g=", 13, out.data(), 4), 3u);
  EXPECT_EQ(out[3], 0xEE);
  // The second group is partial and gives one byte, which just fits: 3 + 1 = 4.
  EXPECT_EQ(LBase64DecodeTo("YWJjZA", 7, out.data(), 4), 4u);
  EXPECT_EQ(out[4], 0xEE);
  size_t size = 99;
  EXPECT_EQ(LBase64DecodeAlloc("", 1, &size), nullptr);
  uint8_t* bytes = LBase64DecodeAlloc("YWJj", 5, &size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(bytes, bytes + 3), "abc");
  LBase64FreeDecoded(bytes);
}

TEST(LBase64, AgreesWithNettleOnRandomData) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(64);
  for (size_t n = 0; n < 400; ++n) {
    std::string bytes(n, 0);
    for (char& b : bytes) b = char(rng());
    std::string theirs(BASE64_ENCODE_RAW_LENGTH(n), 0);
    base64_encode_raw(reinterpret_cast<char*>(theirs.data()), n, reinterpret_cast<const uint8_t*>(bytes.data()));
    // nettle's raw encoder pads but writes no line breaks, hence the flag. The round trips below
    // cover the other forms: with breaks, and without padding.
    ASSERT_EQ(Encode(bytes, kLBase64NoCRLF), theirs) << n;
    ASSERT_EQ(Decode(Encode(bytes, 0)), bytes) << n;
    ASSERT_EQ(Decode(Encode(bytes, kLBase64NoPad)), bytes) << n;
  }
}

}  // namespace
