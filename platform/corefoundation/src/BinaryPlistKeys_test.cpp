// Binary property lists whose dictionary keys hold a NUL character are refused, not fatal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BinaryPlistKeys.h"
#include "TestSupport.h"

namespace {

using pelkin::cf::testing::Ref;

// A binary list of three objects: a one-entry dictionary, its key object and the value "x".
std::vector<uint8_t> DictionaryWithKey(const std::vector<uint8_t>& keyObject) {
  std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  // Offsets are taken from the size so far, so a key object of any length moves what follows it.
  // For {0x52, 'a', 'b'} the objects start at 8, 11 and 14 and the offset table at 16.
  const uint8_t dictionary = uint8_t(out.size());
  // 1 and 2 are references, that is, indexes into the offset table, not positions in the bytes.
  out.insert(out.end(), {0xD1, 0x01, 0x02});
  const uint8_t key = uint8_t(out.size());
  out.insert(out.end(), keyObject.begin(), keyObject.end());
  const uint8_t value = uint8_t(out.size());
  out.insert(out.end(), {0x51, 'x'});
  const uint8_t table = uint8_t(out.size());
  out.insert(out.end(), {dictionary, key, value});
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 1, 1});  // unused, offset and reference widths
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 3});  // objects
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // top object
  // The table position is a single byte here and in the offsets, so the whole list has to stay
  // below 256 bytes.
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, table});
  return out;
}

CFPropertyListRef Parse(const std::vector<uint8_t>& bytes) {
  Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size())));
  CFErrorRef error = nullptr;
  CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, &error);
  // Either a list or an error comes back, not both and not neither; this is checked for broken
  // input too. The caller owns the list.
  EXPECT_EQ(list == nullptr, error != nullptr);
  if (error != nullptr) CFRelease(error);
  return list;
}

TEST(BinaryPlistKeysTest, KeysWithANulCharacterAreRefused) {
  const struct {
    const char* what;
    std::vector<uint8_t> key;
    // The same answer is expected of the scan and, inverted, of the full parse. U+0100 is the
    // bytes 1, 0: a zero byte alone does not make a UTF-16 unit NUL.
    bool refused;
  } cases[] = {
      {"ASCII key", {0x52, 'a', 'b'}, false},
      {"ASCII key with NUL", {0x53, 'a', 0, 'b'}, true},
      {"UTF-16 key", {0x62, 0, 'a', 0, 'b'}, false},
      {"UTF-16 key with U+0000", {0x62, 0, 'a', 0, 0}, true},
      {"UTF-16 key with U+0100", {0x62, 0, 'a', 1, 0}, false},
      {"long ASCII key with NUL", {0x5F, 0x10, 0x03, 'a', 'b', 0}, true},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = DictionaryWithKey(c.key);
    EXPECT_EQ(pelkin::cf::BinaryPlistHasKeyWithNul(bytes.data(), bytes.size()), c.refused) << c.what;
    Ref<CFPropertyListRef> list(Parse(bytes));
    EXPECT_EQ(list.get() == nullptr, c.refused) << c.what;
  }
}

TEST(BinaryPlistKeysTest, TheScanStaysInsideBrokenData) {
  std::vector<uint8_t> bytes = DictionaryWithKey({0x53, 'a', 0, 'b'});
  // Every cut and every single-byte change: the scan answers, never reads outside.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    // Each cut is a vector of exactly n bytes, so a read past its end leaves the allocation, where
    // a memory checker can see it.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(n));
    pelkin::cf::BinaryPlistHasKeyWithNul(cut.data(), cut.size());
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // 0x0F and the low half of 0x5F and 0xDF select the form whose length follows as an integer
    // object; 0xFF makes widths, references and offsets too large.
    for (uint8_t v : {uint8_t(0x00), uint8_t(0x0F), uint8_t(0xFF), uint8_t(0xDF), uint8_t(0x5F)}) {
      std::vector<uint8_t> changed = bytes;
      changed[i] = v;
      pelkin::cf::BinaryPlistHasKeyWithNul(changed.data(), changed.size());
      // The list is not compared, since some changes leave it valid; what counts is the check
      // inside Parse.
      Ref<CFPropertyListRef> list(Parse(changed));
    }
  }
  EXPECT_FALSE(pelkin::cf::BinaryPlistHasKeyWithNul(nullptr, 0));
}

}  // namespace
