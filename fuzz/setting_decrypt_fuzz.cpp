// Fuzzes the settings cipher's readers with any text: LSettingDecrypt in place (in a buffer of
// exactly the text's size) and into a string, the Blowfish string decoders, and the Base64
// decoder with an exact-size buffer. The input, taken as a password, must also read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/settings/LBase64.h"
#include "lib/settings/LBlowFish.h"
#include "lib/settings/LSettingCipher.h"

namespace {
constexpr size_t kPasswordRoundTripBytes = 300;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  size_t length = strlen(text.data());

  std::vector<char> inPlace(text.begin(), text.begin() + long(length) + 1);
  LSettingDecrypt(inPlace.data());
  if (strlen(inPlace.data()) > length) abort();

  LStringLongTemplate<char> asString(text.data());
  LSettingDecrypt(asString);
  if (strcmp(asString.GetString(), inPlace.data()) != 0) abort();

  static const LBlowFish cipher = [] {
    LBlowFish keyed;
    keyed.SetKey("fuzz");
    return keyed;
  }();
  char fixed[kLBlowFishFixedBufferSize];
  cipher.StringDecodeBase64(fixed, text.data());
  LStringLongTemplate<char> decoded;
  cipher.StringDecodeBase64(decoded, text.data());

  std::vector<uint8_t> bytes(LBase64DecodeBufferSize(size));
  size_t n = LBase64DecodeTo(reinterpret_cast<const char*>(data), size, bytes.data(), bytes.size());
  if (n > bytes.size()) abort();

  // Passwords are short; ciphering every long input too would only slow the search.
  if (length > 0 && length <= kPasswordRoundTripBytes) {
    LStringLongTemplate<char> encrypted;
    LSettingEncrypt(encrypted, text.data());
    LSettingDecrypt(encrypted);
    if (strcmp(encrypted.GetString(), text.data()) != 0) abort();
  }
  return 0;
}
