// LSettingEncrypt and LSettingDecrypt: the settings passwords' cipher text.
#include "lib/settings/LSettingCipher.h"

#include <cstring>
#include <vector>

#include "lib/settings/LBase64.h"
#include "lib/settings/LBlowFish.h"

namespace {

// Keyed once per process; the key schedule is the costly part and the key does not change.
const LBlowFish& SettingsCipher() {
  static const LBlowFish cipher = [] {
    LBlowFish keyed;
    keyed.SetKey(_LSettingCipherKey().c_str());
    return keyed;
  }();
  return cipher;
}

// Decodes and deciphers text (length characters) into its plain text. Only whole blocks
// within the decoded bytes are deciphered; the plain text ends at the first zero byte or at
// the end of the decoded bytes, whichever comes first.
void DecryptText(const char* text, size_t length, LStringLongTemplate<char>& plain) {
  plain.Empty();
  size_t n = 0;
  uint8_t* bytes = LBase64DecodeAlloc(text, length + 1, &n);
  if (bytes == nullptr) return;
  SettingsCipher().Decode(bytes, n / 8 * 8);
  const void* zero = memchr(bytes, 0, n);
  size_t plainLength = zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - bytes) : n;
  plain.Assign(reinterpret_cast<const char*>(bytes), plainLength);
  LBase64FreeDecoded(bytes);
}

}  // namespace

void LSettingEncrypt(LStringLongTemplate<char>& out, const char* password) {
  out.Empty();
  if (password == nullptr || password[0] == 0) return;
  size_t n = strlen(password);
  std::vector<uint8_t> block(LBlowFish::PaddedLength(n), 0);
  memcpy(block.data(), password, n);
  SettingsCipher().Encode(block.data(), block.size());
  LBase64Encode(out, block.data(), block.size(), 0);
  // The plain text must not linger in freed memory.
  explicit_bzero(block.data(), block.size());
}

void LSettingDecrypt(char* text) {
  if (text == nullptr || text[0] == 0) return;
  size_t length = strlen(text);
  LStringLongTemplate<char> plain;
  DecryptText(text, length, plain);
  // The plain text is at most 3/4 of the cipher text's length, so it fits in place.
  memcpy(text, plain.GetString(), size_t(plain.GetLength()) + 1);
  if (plain.GetBuffer() != nullptr) explicit_bzero(plain.GetBuffer(), size_t(plain.GetCapacity()));
}

void LSettingDecrypt(LStringLongTemplate<char>& text) {
  if (text.IsEmpty()) return;
  LStringLongTemplate<char> plain;
  DecryptText(text.GetString(), size_t(text.GetLength()), plain);
  text = std::move(plain);
}
