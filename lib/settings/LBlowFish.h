// LBlowFish: the Blowfish block cipher (64-bit blocks, 16 rounds, the published key schedule
// and initial tables), in electronic-codebook mode, and the string helpers that combine it
// with Base64 for the settings passwords.
//
// Block layout: each 8-byte block is two 32-bit words in little-endian byte order (bytes 0-3
// the left word, 4-7 the right). Published test vectors give the words big-endian, so a block
// is compared with them after swapping the bytes of each word.
//
// The initial P-array and S-boxes (the hexadecimal digits of pi) are generated at build time
// from a computation of pi, never typed in.
//
// An instance is not shared between threads while it is being keyed; a keyed instance may
// decode from several threads (Decode is const).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/LString.h"

// The string helpers' fixed buffers: at most 259 characters and the terminator.
inline constexpr size_t kLBlowFishFixedBufferSize = 260;
// Blowfish keys beyond this many bytes do not change the key schedule.
inline constexpr size_t kLBlowFishMaxKeyBytes = 72;

class LBlowFish {
public:
  LBlowFish();

  // Initialises the tables and runs the key schedule over the key's bytes. An empty key
  // leaves the state untouched.
  void SetKey(const char* key);
  void SetKey(const uint8_t* key, size_t length);

  void Blowfish_encipher(uint32_t& left, uint32_t& right) const;
  void Blowfish_decipher(uint32_t& left, uint32_t& right) const;

  // Encrypt or decrypt in place, block by block. False (nothing changed) when length is not a
  // multiple of 8.
  bool Encode(void* buffer, size_t length) const;
  bool Decode(void* buffer, size_t length) const;

  // The text with its zero padding, encrypted, Base64 (padded, no line breaks) into out.
  void StringEncodeBase64(LStringLongTemplate<char>& out, const char* text) const;
  // Into a 260-byte buffer. False (and out empty) when the Base64 text would exceed 259
  // characters, that is for a text of more than 191 bytes: a cut text would not read back.
  bool StringEncodeBase64(char* out, const char* text) const;
  // Decodes, decrypts every complete block and takes the result up to its first zero byte.
  void StringDecodeBase64(LStringLongTemplate<char>& out, const char* base64) const;
  // Into a 260-byte buffer (at most 259 characters).
  void StringDecodeBase64(char* out, const char* base64) const;

  // The number of cipher bytes for a text of n bytes: the text and at least one zero byte,
  // rounded to whole blocks.
  static size_t PaddedLength(size_t n) { return (n + 8) / 8 * 8; }

private:
  uint32_t F(uint32_t x) const;

  uint32_t P[18];
  uint32_t S[4][256];
};
