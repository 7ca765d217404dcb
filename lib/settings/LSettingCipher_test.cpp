// The settings password cipher: the shipped key against nettle, round trips, hostile cipher
// texts (under ASan the odd lengths would overflow a decipher that rounds up past its
// buffer), the fixed-buffer helpers, and the key file's ownership checks.
#include <gtest/gtest.h>
#include <nettle/base64.h>
#include <nettle/blowfish.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/process/TempFolder.h"
#include "lib/settings/LBase64.h"
#include "lib/settings/LBlowFish.h"
#include "lib/settings/LSettingCipher.h"

namespace {

// Must equal the default key in LSettingCipherKey.cpp, which is private to that file. If only one
// of the two changes, ShippedKeyByDefault fails.
constexpr char kShippedKey[] = "quietlymixtone947";

// The cipher text the Part defines, computed with nettle: zero padding to whole blocks with at
// least one zero, Blowfish on byte-swapped words, Base64 with CR LF after every 76 characters.
std::string NettleCipherText(const std::string& password) {
  // Adding 8 before rounding down guarantees at least one zero byte: 7 characters give 8 bytes,
  // but 8 characters give 16.
  std::vector<uint8_t> block((password.size() + 8) / 8 * 8, 0);
  memcpy(block.data(), password.data(), password.size());
  // nettle reads each Blowfish word with its high byte first. Reversing every group of four bytes
  // before and after encryption gives the result of a cipher that reads them low byte first.
  auto swap = [&] {
    for (size_t i = 0; i < block.size(); i += 4) {
      std::swap(block[i], block[i + 3]);
      std::swap(block[i + 1], block[i + 2]);
    }
  };
  blowfish_ctx ctx;
  blowfish_set_key(&ctx, strlen(kShippedKey), reinterpret_cast<const uint8_t*>(kShippedKey));
  swap();
  blowfish_encrypt(&ctx, block.size(), block.data(), block.data());
  swap();
  std::string raw(BASE64_ENCODE_RAW_LENGTH(block.size()), 0);
  base64_encode_raw(raw.data(), block.size(), block.data());
  std::string text;
  for (size_t i = 0; i < raw.size(); i += 76) {
    text += raw.substr(i, 76);
    // A full line of 76 characters carries 57 bytes, and the break depends on both. 56 bytes also
    // encode to 76 characters, the last being padding, but 57 <= 56 fails and no break follows. 64
    // bytes give 88 characters with one break after the first 76.
    if (i + 76 <= raw.size() && (i / 76 + 1) * 57 <= block.size()) text += "\r\n";
  }
  return text;
}

TEST(LSettingCipher, ShippedKeyByDefault) {
  // The expected texts hold only for the default key. The key is read once per process, so the
  // test cannot switch it and skips instead.
  if (std::filesystem::exists(kLSettingCipherKeyFile)) GTEST_SKIP() << "this machine configures its own key";
  // The lengths 1, 7, 8 and 80 cover a mostly padded block, a single padding zero, a whole extra
  // block of padding, and 88 bytes, whose 120 characters need a line break.
  for (const char* password : {"a", "secret7", "exactly8",
                               "a password long enough for more than one line of "
                               "Base64 text, and then some more"}) {
    LStringLongTemplate<char> out;
    LSettingEncrypt(out, password);
    EXPECT_EQ(std::string(out.GetString()), NettleCipherText(password)) << password;
  }
}

TEST(LSettingCipher, DocumentedShapesAndEmptyValues) {
  LStringLongTemplate<char> out;
  LSettingEncrypt(out, "seven77");
  // Seven characters and one zero make 8 bytes, which encode to 12 characters. The last group
  // holds only two bytes, hence the single '='.
  EXPECT_EQ(out.GetLength(), 12u);
  EXPECT_EQ(out.GetString()[11], '=');
  // out still holds the previous cipher text, so this also shows that an empty password clears it.
  LSettingEncrypt(out, "");
  EXPECT_TRUE(out.IsEmpty());
  LSettingEncrypt(out, nullptr);
  EXPECT_TRUE(out.IsEmpty());
  LStringLongTemplate<char> empty;
  LSettingDecrypt(empty);
  EXPECT_TRUE(empty.IsEmpty());
  // The buffer has room for the terminator alone, so decrypting an empty text must write nothing
  // more.
  char emptyText[1] = {0};
  LSettingDecrypt(emptyText);
  EXPECT_STREQ(emptyText, "");
}

TEST(LSettingCipher, RoundTripsEveryLengthUpToOneHundred) {
  std::mt19937 rng(55);
  for (size_t n = 1; n <= 100; ++n) {
    std::string password(n, 0);
    // Values run from 1 to 255. Zero is left out because it would end the password early, both as
    // a C string and when the plain text is cut at its first zero.
    for (char& c : password) c = char(1 + rng() % 255);
    LStringLongTemplate<char> cipher;
    LSettingEncrypt(cipher, password.c_str());
    // Decryption overwrites its argument, so it works on a copy; cipher is needed again for the
    // in-place overload.
    LStringLongTemplate<char> text = cipher;
    LSettingDecrypt(text);
    ASSERT_EQ(std::string(text.GetString()), password) << n;

    // Sized to the cipher text and its terminator exactly, so that a memory checker notices any
    // write beyond the space the caller really has.
    std::vector<char> inPlace(cipher.GetString(), cipher.GetString() + cipher.GetLength() + 1);
    LSettingDecrypt(inPlace.data());
    ASSERT_EQ(std::string(inPlace.data()), password) << n;
  }
}

// Hostile texts of every length up to a few blocks, in buffers of exactly their size: the
// decoded length is rarely a multiple of 8, and nothing may be read or written past it.
TEST(LSettingCipher, AnyTextDecryptsWithinItsBuffers) {
  std::mt19937 rng(7);
  // Includes characters outside the Base64 alphabet, and '=' and line ends may fall anywhere.
  // There is no zero, so each text is exactly n characters long.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n !";
  for (size_t n = 1; n < 80; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<char> text(n + 1, 0);
      for (size_t i = 0; i < n; ++i) text[i] = alphabet[rng() % alphabet.size()];
      // Taken before the call, which overwrites text; the same input then goes to the string
      // overload, and both overloads must agree.
      std::string original(text.data());
      LSettingDecrypt(text.data());
      EXPECT_LE(strlen(text.data()), original.size());
      LStringLongTemplate<char> asString(original.c_str());
      LSettingDecrypt(asString);
      EXPECT_STREQ(asString.GetString(), text.data());
    }
  }
}

TEST(LSettingCipher, TrailingPartialBlockIsNotDeciphered) {
  LStringLongTemplate<char> cipher;
  LSettingEncrypt(cipher, "pass");
  // One whole block and three more bytes ("QUJD" is "ABC"): the extra bytes stay as decoded.
  std::string text = std::string(cipher.GetString()) + "QUJD";
  LStringLongTemplate<char> plain(text.c_str());
  LSettingDecrypt(plain);
  // The block's own zero padding starts right after "pass", and the plain text ends there, ahead
  // of the extra bytes.
  EXPECT_STREQ(plain.GetString(), "pass");
}

// Uses a cipher keyed here directly, so the result does not depend on the key configured on the
// machine.
TEST(LBlowFishStrings, FixedBufferHelpersFailRatherThanCut) {
  LBlowFish cipher;
  cipher.SetKey(kShippedKey);
  char out[kLBlowFishFixedBufferSize];
  std::string longest(191, 'p');  // 192 cipher bytes, 256 characters
  ASSERT_TRUE(cipher.StringEncodeBase64(out, longest.c_str()));
  EXPECT_EQ(strlen(out), 256u);
  char back[kLBlowFishFixedBufferSize];
  cipher.StringDecodeBase64(back, out);
  EXPECT_EQ(std::string(back), longest);

  std::string tooLong(192, 'p');
  // One more character needs another block: 200 bytes, or 268 characters. The call fails and
  // empties out, which still held the 256 characters from before, so no cut text is left behind.
  EXPECT_FALSE(cipher.StringEncodeBase64(out, tooLong.c_str()));
  EXPECT_STREQ(out, "");

  LStringLongTemplate<char> text;
  cipher.StringEncodeBase64(text, tooLong.c_str());
  EXPECT_EQ(text.GetLength(), 268u);
  // Unlike LSettingEncrypt's text, this one has no line breaks, which is why its length is exactly
  // 268.
  EXPECT_EQ(strchr(text.GetString(), '\n'), nullptr);
  LStringLongTemplate<char> plain;
  cipher.StringDecodeBase64(plain, text.GetString());
  EXPECT_EQ(std::string(plain.GetString()), tooLong);
}

// Keeps a key file in a folder of its own, so that tests can change the owner and mode of either.
// Every folder up to / must pass the reader's checks as well, including those above the temporary
// folder.
class KeyFile : public ::testing::Test {
protected:
  void SetUp() override {
    // Changing owners needs root, and with 0 as the trusted user the files must belong to root to
    // be accepted. Skipping in SetUp also skips the test body.
    if (geteuid() != 0) GTEST_SKIP() << "the ownership cases need root";
    sFolder = folder.Path() + "/etc";
    mkdir(sFolder.c_str(), 0755);
    sFile = sFolder + "/key";
  }
  void Write(const std::string& content, mode_t mode) {
    folder.WriteFile("etc/key", content);
    // The mode is set explicitly because the umask could remove bits, such as the group write bit,
    // that a case depends on.
    chmod(sFile.c_str(), mode);
  }
  bool Read(std::string& key) { return _LSettingReadCipherKeyFile(sFile.c_str(), 0, key); }

  pelkin::process::TempFolder folder;
  std::string sFolder;
  std::string sFile;
};

TEST_F(KeyFile, ReadsTheFirstLineOfATrustedFile) {
  Write("deployment-key\nignored\n", 0644);
  std::string key;
  ASSERT_TRUE(Read(key));
  EXPECT_EQ(key, "deployment-key");
}

// Each ownership or mode case changes one thing and restores it before the next, so every refusal
// has a single cause.
TEST_F(KeyFile, RefusesFilesOthersCouldHaveWritten) {
  std::string key;
  Write("k\n", 0664);
  EXPECT_FALSE(Read(key)) << "group-writable file";
  Write("k\n", 0644);
  ASSERT_EQ(chown(sFile.c_str(), 12345, 0), 0);
  EXPECT_FALSE(Read(key)) << "file of another user";
  ASSERT_EQ(chown(sFile.c_str(), 0, 0), 0);
  // Anyone who may write to a folder without the sticky bit can replace the files in it, so the
  // file's own 0644 and root owner are not enough.
  chmod(sFolder.c_str(), 0777);
  EXPECT_FALSE(Read(key)) << "folder writable by all, not sticky";
  chmod(sFolder.c_str(), 0755);
  ASSERT_EQ(chown(sFolder.c_str(), 12345, 0), 0);
  EXPECT_FALSE(Read(key)) << "folder of another user";
  ASSERT_EQ(chown(sFolder.c_str(), 0, 0), 0);
  // With everything restored the same file is accepted, which ties the refusals above to the owner
  // and mode changes.
  EXPECT_TRUE(Read(key));

  // The key ends at the first line end, here at position 0, and an empty key is refused; the
  // reader does not go on to the second line.
  Write("\nk\n", 0644);
  EXPECT_FALSE(Read(key)) << "empty first line";
  std::string link = sFolder + "/link";
  ASSERT_EQ(symlink(sFile.c_str(), link.c_str()), 0);
  EXPECT_FALSE(_LSettingReadCipherKeyFile(link.c_str(), 0, key)) << "symbolic link";
  EXPECT_FALSE(_LSettingReadCipherKeyFile((sFolder + "/../etc/key").c_str(), 0, key)) << "'..' in the path";
  // The folder walk starts at /, so a path that does not begin there is refused before anything is
  // opened.
  EXPECT_FALSE(_LSettingReadCipherKeyFile("relative/key", 0, key));
  EXPECT_FALSE(_LSettingReadCipherKeyFile(sFolder.c_str(), 0, key)) << "a folder";
}

}  // namespace
