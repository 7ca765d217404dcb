// Blowfish in ECB mode over little-endian block words, and the Base64 string helpers.
#include "lib/settings/LBlowFish.h"

#include <cstring>
#include <vector>

#include "LBlowFishTables.h"
#include "lib/settings/LBase64.h"

namespace {

// Enciphers and deciphers 8-byte blocks in place, and wraps that in Base64 for strings. SetKey
// mixes the key into the P and S tables, which every later block operation reads but does not
// change, so it must come before Encode or Decode and both sides need the same key. Strings are
// zero-filled to whole blocks, enciphered and then encoded; decoding reverses the steps and cuts
// at the first zero byte. Blocks are read and written low byte first, so the output differs from
// that of implementations using big-endian words.
uint32_t LoadLE(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The plain text of deciphered bytes: up to the first zero byte, within the bytes.
size_t PlainLength(const uint8_t* bytes, size_t n) {
  const void* zero = memchr(bytes, 0, n);
  return zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - bytes) : n;
}

}  // namespace

LBlowFish::LBlowFish() {
  memcpy(P, _bf_P, sizeof P);
  memcpy(S, _bf_S, sizeof S);
}

// The key ends at its first zero byte; keys that contain zeros need the overload with a length.
void LBlowFish::SetKey(const char* key) {
  SetKey(reinterpret_cast<const uint8_t*>(key), key != nullptr ? strlen(key) : 0);
}

// A null or empty key changes nothing: the tables of the previous key, or the constructor's, stay
// in use.
void LBlowFish::SetKey(const uint8_t* key, size_t length) {
  if (key == nullptr || length == 0) return;
  // Starts again from the initial tables, so the result depends on this key alone and not on
  // earlier ones.
  memcpy(P, _bf_P, sizeof P);
  memcpy(S, _bf_S, sizeof S);
  size_t j = 0;
  for (uint32_t& word : P) {
    uint32_t data = 0;
    // Key bytes are taken high byte first and repeat: "abc" gives 0x61626361, then 0x62636162. The
    // 18 words use 72 bytes, so later key bytes have no effect.
    for (int k = 0; k < 4; ++k) {
      data = (data << 8) | key[j];
      j = (j + 1) % length;
    }
    word ^= data;
  }
  // One chain runs through P and then the S boxes: each result is the next input, and each call
  // already uses the entries just replaced. Changing the order would change all output.
  uint32_t left = 0;
  uint32_t right = 0;
  for (size_t i = 0; i < 18; i += 2) {
    Blowfish_encipher(left, right);
    P[i] = left;
    P[i + 1] = right;
  }
  for (auto& box : S) {
    for (size_t i = 0; i < 256; i += 2) {
      Blowfish_encipher(left, right);
      box[i] = left;
      box[i + 1] = right;
    }
  }
}

inline uint32_t LBlowFish::F(uint32_t x) const {
  return ((S[0][x >> 24] + S[1][(x >> 16) & 0xFF]) ^ S[2][(x >> 8) & 0xFF]) + S[3][x & 0xFF];
}

void LBlowFish::Blowfish_encipher(uint32_t& left, uint32_t& right) const {
  uint32_t l = left;
  uint32_t r = right;
  // Each pass does two rounds with the halves in alternating roles, which saves the swap between
  // rounds.
  for (int i = 0; i < 16; i += 2) {
    l ^= P[i];
    r ^= F(l);
    r ^= P[i + 1];
    l ^= F(r);
  }
  left = r ^ P[17];
  right = l ^ P[16];
}

void LBlowFish::Blowfish_decipher(uint32_t& left, uint32_t& right) const {
  uint32_t l = left;
  uint32_t r = right;
  // The same network with P read from 17 down to 0, which undoes Blowfish_encipher.
  for (int i = 17; i > 1; i -= 2) {
    l ^= P[i];
    r ^= F(l);
    r ^= P[i - 1];
    l ^= F(r);
  }
  left = r ^ P[0];
  right = l ^ P[1];
}

bool LBlowFish::Encode(void* buffer, size_t length) const {
  // Partial blocks are refused before any byte changes; a null buffer is accepted only with length
  // 0.
  if (length % 8 != 0 || (buffer == nullptr && length != 0)) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < length; i += 8) {
    uint32_t left = LoadLE(p + i);
    uint32_t right = LoadLE(p + i + 4);
    Blowfish_encipher(left, right);
    StoreLE(p + i, left);
    StoreLE(p + i + 4, right);
  }
  return true;
}

bool LBlowFish::Decode(void* buffer, size_t length) const {
  if (length % 8 != 0 || (buffer == nullptr && length != 0)) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < length; i += 8) {
    uint32_t left = LoadLE(p + i);
    uint32_t right = LoadLE(p + i + 4);
    Blowfish_decipher(left, right);
    StoreLE(p + i, left);
    StoreLE(p + i + 4, right);
  }
  return true;
}

void LBlowFish::StringEncodeBase64(LStringLongTemplate<char>& out, const char* text) const {
  size_t n = text != nullptr ? strlen(text) : 0;
  // The zero fill completes the last block and is what PlainLength later cuts off.
  std::vector<uint8_t> block(PaddedLength(n), 0);
  if (n != 0) memcpy(block.data(), text, n);
  Encode(block.data(), block.size());
  LBase64Encode(out, block.data(), block.size(), kLBase64NoCRLF);
}

bool LBlowFish::StringEncodeBase64(char* out, const char* text) const {
  if (out == nullptr) return false;
  out[0] = 0;
  size_t n = text != nullptr ? strlen(text) : 0;
  size_t padded = PaddedLength(n);
  // This also protects the copy below: Base64 text is longer than its input, so if the text fits,
  // the padded bytes fit in block.
  if (LBase64EncodedLength(padded, kLBase64NoCRLF) >= kLBlowFishFixedBufferSize) return false;
  uint8_t block[kLBlowFishFixedBufferSize] = {};
  if (n != 0) memcpy(block, text, n);
  Encode(block, padded);
  return LBase64EncodeFixed(out, block, padded, kLBase64NoCRLF);
}

void LBlowFish::StringDecodeBase64(LStringLongTemplate<char>& out, const char* base64) const {
  out.Empty();
  size_t length = base64 != nullptr ? strlen(base64) : 0;
  if (length == 0) return;
  std::vector<uint8_t> bytes(LBase64DecodeBufferSize(length + 1));
  size_t n = LBase64DecodeTo(base64, length, bytes.data(), bytes.size());
  // Rounded down to whole blocks, as Decode refuses other lengths: 20 bytes give 16.
  Decode(bytes.data(), n / 8 * 8);
  out.Assign(reinterpret_cast<const char*>(bytes.data()), PlainLength(bytes.data(), n));
}

void LBlowFish::StringDecodeBase64(char* out, const char* base64) const {
  if (out == nullptr) return;
  LStringLongTemplate<char> text;
  StringDecodeBase64(text, base64);
  // Longer text is cut to leave room for the terminator, whereas the fixed-buffer encoder refuses
  // it.
  size_t n = strnlen(text.GetString(), kLBlowFishFixedBufferSize - 1);
  memcpy(out, text.GetString(), n);
  out[n] = 0;
}
