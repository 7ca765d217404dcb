// The Base64 codec.
#include "lib/settings/LBase64.h"

#include <climits>
#include <cstring>

#include "lib/core/LSystemMachine.h"

namespace {

// Converts bytes to Base64 text and back, with both directions driven by this alphabet. The
// encoding wrappers first compute the exact size with LBase64EncodedLength, then let
// LBase64EncodeTo fill the buffer without bounds checks, so the two must agree on padding and line
// breaks. Decoding goes through a table derived from the same alphabet and is bounded by the
// capacity passed in.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = kLBase64LineLength / 4;

// Built at compile time: -1 marks bytes outside the alphabet, which lets the decoder skip them
// with one lookup.
struct DecodeTable {
  int8_t value[256] = {};
  constexpr DecodeTable() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

// An upper bound, computed in 64 bits so that length * 4 cannot overflow. For 58 bytes with flags
// 0: b is 77 + 1 = 78, c rounds up to 80, and 2 * 1 + 2 for breaks makes 84, while 82 are written.
int Base64EncodeGetRequiredLength(int length, unsigned flags) {
  if (length < 0) return 0;
  int64_t b = int64_t(length) * 4 / 3;
  if ((flags & kLBase64NoPad) == 0) b += length % 3;
  int64_t c = (b + 3) / 4 * 4;
  if ((flags & kLBase64NoCRLF) == 0) c += 2 * (b / kLBase64LineLength) + 2;
  return c > INT_MAX ? 0 : int(c);
}

size_t LBase64EncodedLength(size_t length, unsigned flags) {
  size_t groups = length / 3;
  size_t rest = length % 3;
  size_t n = groups * 4;
  if (rest != 0) n += (flags & kLBase64NoPad) != 0 ? rest + 1 : 4;
  // Only whole groups complete a line: 56 bytes are 18 groups and a padded rest, 76 characters
  // with no break.
  if ((flags & kLBase64NoCRLF) == 0) n += 2 * (groups / kGroupsPerLine);
  return n;
}

int DecodeBase64Char(unsigned c) { return c < 256 ? kDecode.value[c] : -1; }

void LBase64EncodeTo(const void* data, size_t length, unsigned flags, char* out) {
  const auto* in = static_cast<const uint8_t*>(data);
  bool breaks = (flags & kLBase64NoCRLF) == 0;
  size_t groups = length / 3;
  size_t inLine = 0;
  for (size_t g = 0; g < groups; ++g, in += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "abc" is 0x616263, giving 24, 22, 9,
    // 35, or "YWJj".
    uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
    if (breaks && ++inLine == kGroupsPerLine) {
      inLine = 0;
      out[0] = '\r';
      out[1] = '\n';
      out += 2;
    }
  }
  size_t rest = length % 3;
  if (rest == 0) return;
  uint32_t v = uint32_t(in[0]) << 16;
  if (rest == 2) v |= uint32_t(in[1]) << 8;
  *out++ = kAlphabet[v >> 18];
  *out++ = kAlphabet[(v >> 12) & 63];
  if (rest == 2) *out++ = kAlphabet[(v >> 6) & 63];
  if ((flags & kLBase64NoPad) == 0) {
    if (rest == 1) *out++ = '=';
    *out++ = '=';
  }
}

void LBase64Encode(LStringLongTemplate<char>& out, const void* data, size_t length, unsigned flags) {
  out.Empty();
  if (data == nullptr || length == 0) return;
  size_t n = LBase64EncodedLength(length, flags);
  out.Reserve(n + 1);
  LBase64EncodeTo(data, length, flags, out.GetBuffer());
  out.SetLength(n);
}

bool LBase64EncodeFixed(char* out, const void* data, size_t length, unsigned flags) {
  if (out == nullptr) return false;
  out[0] = 0;
  if (data == nullptr || length == 0) return true;
  size_t n = LBase64EncodedLength(length, flags);
  // Checked before anything is written, so a refusal leaves out empty; equality fails too, as the
  // terminator needs a byte.
  if (n >= kLBase64FixedBufferSize) return false;
  LBase64EncodeTo(data, length, flags, out);
  out[n] = 0;
  return true;
}

// Dividing first avoids the overflow that length + 3 could have near the top of size_t.
size_t LBase64DecodeBufferSize(size_t length) { return (length / 4 + (length % 4 != 0 ? 1 : 0)) * 3; }

size_t LBase64DecodeTo(const char* text, size_t length, uint8_t* out, size_t capacity) {
  if (text == nullptr || out == nullptr) return 0;
  size_t written = 0;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) break;
    int v = kDecode.value[c];
    if (v < 0) continue;
    bits = (bits << 6) | uint32_t(v);
    if (++count == 4) {
      // A complete group is written whole or not at all: with capacity 4, a second group is
      // dropped and 3 is returned.
      if (written + 3 > capacity) return written;
      out[written++] = uint8_t(bits >> 16);
      out[written++] = uint8_t(bits >> 8);
      out[written++] = uint8_t(bits);
      bits = 0;
      count = 0;
    }
  }
  // A last group of k characters gives (6 k) / 8 bytes.
  size_t tail = size_t(6 * count / 8);
  // Left-aligns the partial group in 24 bits: "YQ" gives 0x610, shifted by 12 to 0x610000, whose
  // top byte is 'a'. A lone character has too few bits for a byte.
  bits <<= 6 * (4 - count);
  for (size_t k = 0; k < tail && written < capacity; ++k) out[written++] = uint8_t(bits >> (16 - 8 * k));
  return written;
}

// Text without a whole byte, such as "Y", still yields a buffer, with size 0, that must be freed.
uint8_t* LBase64DecodeAlloc(const char* text, size_t length, size_t* size) {
  if (size != nullptr) *size = 0;
  if (text == nullptr || length == 0 || text[0] == 0) return nullptr;
  size_t capacity = LBase64DecodeBufferSize(length);
  if (capacity > ULONG_MAX) return nullptr;
  auto* bytes = static_cast<uint8_t*>(LMemoryLargeArrayNew(static_cast<unsigned long>(capacity)));
  if (bytes == nullptr) return nullptr;
  size_t n = LBase64DecodeTo(text, length, bytes, capacity);
  if (size != nullptr) *size = n;
  return bytes;
}

void LBase64FreeDecoded(uint8_t* bytes) { LMemoryLargeArrayDelete(bytes); }
