// Blowfish: the generated tables against an independent computation of pi's digits, the
// published test vectors, and nettle on random keys and blocks (each 32-bit word byte-swapped,
// since our blocks hold little-endian words and nettle's big-endian ones).
#include <gtest/gtest.h>
#include <nettle/blowfish.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "LBlowFishTables.h"
#include "lib/settings/LBlowFish.h"

namespace {

// 16^e mod m.
uint64_t PowMod16(uint64_t e, uint64_t m) {
  uint64_t result = 1 % m;
  uint64_t base = 16 % m;
  while (e > 0) {
    if (e & 1) result = result * base % m;
    base = base * base % m;
    e >>= 1;
  }
  return result;
}

// The fractional part of 16^d * sum over k of 1 / (16^k (8k + j)) (Bailey-Borwein-Plouffe).
long double Series(int j, uint64_t d) {
  long double sum = 0;
  for (uint64_t k = 0; k <= d; ++k) {
    uint64_t m = 8 * k + uint64_t(j);
    sum += static_cast<long double>(PowMod16(d - k, m)) / m;
    sum -= std::floor(sum);
  }
  for (uint64_t k = d + 1; k <= d + 20; ++k)
    sum += std::pow(16.0L, -static_cast<long double>(k - d)) / (8 * k + uint64_t(j));
  return sum - std::floor(sum);
}

// The top 16 bits of the 32-bit word of pi's fractional hexadecimal digits 8w+1 to 8w+8.
uint32_t PiWordTop16(uint64_t w) {
  uint64_t d = 8 * w;
  long double x = 4 * Series(1, d) - 2 * Series(4, d) - Series(5, d) - Series(6, d);
  x -= std::floor(x);
  return uint32_t(x * 65536.0L);
}

TEST(LBlowFishTables, AreTheHexadecimalDigitsOfPi) {
  std::vector<uint32_t> words(_bf_P, _bf_P + 18);
  for (const auto& box : _bf_S) words.insert(words.end(), box, box + 256);
  ASSERT_EQ(words.size(), 1042u);
  EXPECT_EQ(words[0], 0x243F6A88u);  // pi = 3.243F6A88...
  // Every seventh word and the last, by a method independent of the generator's (digit
  // extraction, not a series summed in fixed point); the random-key comparison with nettle
  // covers the rest. Only the top bits are compared: the floating-point extraction is exact
  // to about ten hexadecimal digits.
  for (size_t w = 0; w < words.size(); w += 7) {
    ASSERT_EQ(words[w] >> 16, PiWordTop16(w)) << "word " << w;
  }
  ASSERT_EQ(words.back() >> 16, PiWordTop16(words.size() - 1));
}

struct Vector {
  uint64_t key;
  uint64_t plain;
  uint64_t cipher;
};

// From the published Blowfish test set (Eric Young's ECB vectors), words big-endian.
const Vector kPublishedVectors[] = {
    {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
    {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
    {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
    {0x1111111111111111, 0x1111111111111111, 0x2466DD878B963C9D},
    {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
    {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
};

void KeyBytes(uint64_t key, uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(key >> (56 - 8 * i));
}

TEST(LBlowFish, PublishedVectorsAndNettleAgree) {
  for (const Vector& v : kPublishedVectors) {
    uint8_t key[8];
    KeyBytes(v.key, key);
    LBlowFish cipher;
    cipher.SetKey(key, sizeof key);
    uint32_t left = uint32_t(v.plain >> 32);
    uint32_t right = uint32_t(v.plain);
    cipher.Blowfish_encipher(left, right);
    EXPECT_EQ((uint64_t(left) << 32) | right, v.cipher) << std::hex << v.key;
    cipher.Blowfish_decipher(left, right);
    EXPECT_EQ((uint64_t(left) << 32) | right, v.plain);

    blowfish_ctx ctx;
    blowfish_set_key(&ctx, sizeof key, key);
    uint8_t block[8];
    KeyBytes(v.plain, block);
    blowfish_encrypt(&ctx, 8, block, block);
    uint8_t expected[8];
    KeyBytes(v.cipher, expected);
    EXPECT_EQ(memcmp(block, expected, 8), 0) << std::hex << v.key;
  }
}

// Our blocks are little-endian words: byte-swapping each word turns them into nettle's.
void SwapWords(std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
}

TEST(LBlowFish, AgreesWithNettleOnRandomKeysAndBlocks) {
  std::mt19937 rng(24);
  std::uniform_int_distribution<int> byte(1, 255);  // SetKey(const char*) keys have no zero byte
  std::uniform_int_distribution<size_t> keyLength(BLOWFISH_MIN_KEY_SIZE, BLOWFISH_MAX_KEY_SIZE);
  std::uniform_int_distribution<size_t> blocks(1, 8);
  for (int trial = 0; trial < 10000; ++trial) {
    std::vector<char> key(keyLength(rng) + 1, 0);
    for (size_t i = 0; i + 1 < key.size(); ++i) key[i] = char(byte(rng));
    std::vector<uint8_t> data(8 * blocks(rng));
    for (uint8_t& b : data) b = uint8_t(byte(rng) - (trial & 1));

    LBlowFish cipher;
    cipher.SetKey(key.data());
    std::vector<uint8_t> ours = data;
    ASSERT_TRUE(cipher.Encode(ours.data(), ours.size()));

    blowfish_ctx ctx;
    blowfish_set_key(&ctx, key.size() - 1, reinterpret_cast<const uint8_t*>(key.data()));
    std::vector<uint8_t> theirs = data;
    SwapWords(theirs);
    blowfish_encrypt(&ctx, theirs.size(), theirs.data(), theirs.data());
    SwapWords(theirs);
    ASSERT_EQ(ours, theirs) << "trial " << trial;

    ASSERT_TRUE(cipher.Decode(ours.data(), ours.size()));
    ASSERT_EQ(ours, data) << "trial " << trial;
  }
}

TEST(LBlowFish, RefusesPartialBlocksAndIgnoresEmptyKeys) {
  LBlowFish keyed;
  keyed.SetKey("key");
  LBlowFish same = keyed;
  same.SetKey("");
  same.SetKey(nullptr);
  uint8_t a[16] = {1, 2, 3};
  uint8_t b[16] = {1, 2, 3};
  EXPECT_TRUE(keyed.Encode(a, 16));
  EXPECT_TRUE(same.Encode(b, 16));
  EXPECT_EQ(memcmp(a, b, 16), 0);

  uint8_t c[12] = {};
  EXPECT_FALSE(keyed.Encode(c, 12));
  EXPECT_FALSE(keyed.Decode(c, 12));
  for (uint8_t byte : c) EXPECT_EQ(byte, 0);
}

}  // namespace
