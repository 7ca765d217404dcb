/*
 * Converts zero-terminated text between UTF-8, UTF-16 and UTF-32, and counts, indexes and cuts
 * UTF-8. The converters share a few one-character decoders and encoders, and check the room for a
 * whole character before writing it. Malformed UTF-8 stops a conversion, while a lone surrogate or
 * an out-of-range UTF-32 value becomes U+FFFD and the conversion goes on; both are reported in the
 * status. The counting functions trust the lead byte and do not validate. The string forms reserve
 * for the worst case, convert, then take the length from the terminator.
 */
#include "lib/core/LCharSetUTF.h"

#include <bit>
#include <cstring>

namespace {

// Continuation bytes have the bit pattern 10xxxxxx, so the terminator never passes as one.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one strict UTF-8 character at s (not at the terminator). Returns its length in bytes,
// or 0 when the sequence is malformed. A terminator inside a sequence is malformed too, so the
// decoder never reads past it.
inline size_t DecodeStrict(const unsigned char* s, char32_t& value) {
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    value = lead;
    return 1;
  }
  // Bytes 80 to BF cannot start a character, C0 and C1 could only start overlong forms, and leads
  // above F4 would exceed U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) return 0;
  if (lead < 0xE0) {
    if (!IsContinuation(s[1])) return 0;
    // For C3 A9 this gives (3 << 6) | 0x29, which is U+00E9.
    value = char32_t(((lead & 0x1F) << 6) | (s[1] & 0x3F));
    return 2;
  }
  // The second byte's range narrows for the leads that could otherwise start an overlong form,
  // a surrogate or a value above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // E0 followed by 80 would encode a value below U+0800, ED followed by A0 gives U+D800, F0
  // followed by 80 stays below U+10000, and F4 followed by 90 gives U+110000.
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  // The lower bound is at least 0x80, so a terminator fails here before any later byte is read.
  if (s[1] < low || s[1] > high) return 0;
  if (lead < 0xF0) {
    if (!IsContinuation(s[2])) return 0;
    value = char32_t(((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    return 3;
  }
  // The order matters: s[3] is read only after s[2] has proved not to be the terminator.
  if (!IsContinuation(s[2]) || !IsContinuation(s[3])) return 0;
  value = char32_t(((lead & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F));
  return 4;
}

// Bytes needed for value by the encoder's rule; values outside Unicode are written as U+FFFD.
inline size_t EncodedLength(uint32_t value) {
  if (value < 0x80) return 1;
  if (value < 0x800) return 2;
  if (value >= 0x10000 && value <= 0x10FFFF) return 4;
  // Besides the values from U+0800 to U+FFFF, this covers those above U+10FFFF, since the
  // replacement character takes three bytes.
  return 3;
}

// The length must come from EncodedLength for the same value, and the caller must have checked the
// room; no terminator is written. U+20AC with length 3 becomes E2 82 AC.
inline void EncodeUTF8(unsigned char* out, uint32_t value, size_t length) {
  switch (length) {
    case 1:
      out[0] = static_cast<unsigned char>(value);
      break;
    case 2:
      out[0] = static_cast<unsigned char>(0xC0 | (value >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
      break;
    case 3:
      out[0] = static_cast<unsigned char>(0xE0 | (value >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
      break;
    default:
      out[0] = static_cast<unsigned char>(0xF0 | (value >> 18));
      out[1] = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
      out[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
      break;
  }
}

// Reads one UTF-16 character at in (not at the terminator); lone surrogates become U+FFFD.
inline size_t DecodeUTF16(const char16_t* in, char32_t& value, bool& malformed) {
  const char16_t unit = in[0];
  // Reading in[1] is allowed because in[0] is not the terminator; if in[1] is, it is no low
  // surrogate and the test fails. D83D DE00 yields U+1F600.
  if (LIsUTF16SurrogateHigh(unit) && LIsUTF16SurrogateLow(in[1])) {
    value = LCharSetsSurrogatePairToCodePoint(unit, in[1]);
    return 2;
  }
  // Only the lone unit is consumed, so the unit after it is decoded on its own: D83D followed by
  // 'a' gives U+FFFD and then 'a'.
  if (LIsUTF16SurrogateHigh(unit) || LIsUTF16SurrogateLow(unit)) {
    value = kLReplacementCharacter;
    // The flag is set but never cleared here, so one flag can gather the errors of a whole text.
    malformed = true;
    return 1;
  }
  value = unit;
  return 1;
}

// C32 is char32_t or wchar_t. The result depends on wchar_t having 32 bits, as a narrower one
// would lose the upper part of a value.
template <typename C32>
int UTF32FromUTF8(C32* out, const char* in, size_t size) {
  if (out == nullptr || size == 0) return kLConvertOutputTooSmall;
  size_t n = 0;
  int status = kLConvertOK;
  if (in != nullptr) {
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    while (*s != 0) {
      char32_t value;
      const size_t length = DecodeStrict(s, value);
      // Decoding comes before the room check, so a malformed sequence is reported as such even
      // when the output is already full. What was converted before it is kept.
      if (length == 0) {
        status = kLConvertMalformed;
        break;
      }
      // One unit stays free for the terminator: with size 4, three characters fit.
      if (n + 1 >= size) {
        status = kLConvertOutputTooSmall;
        break;
      }
      out[n++] = C32(value);
      s += length;
    }
  }
  out[n] = C32(0);
  return status;
}

template <typename C32>
int UTF8FromUTF32(char* out, const C32* in, size_t size) {
  if (out == nullptr || size == 0) return kLConvertOutputTooSmall;
  size_t n = 0;
  int status = kLConvertOK;
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (const C32* p = in; p != nullptr && *p != C32(0); ++p) {
    uint32_t value = static_cast<uint32_t>(*p);
    // The value is replaced and the loop goes on, but the status remembers it unless the output
    // fills up later.
    if (value > 0x10FFFF) {
      value = kLReplacementCharacter;
      status = kLConvertMalformed;
    }
    const size_t length = EncodedLength(value);
    // The comparison leaves a byte for the terminator: a three-byte character needs size 4 in an
    // empty output.
    if (n + length >= size) {
      status = kLConvertOutputTooSmall;
      break;
    }
    EncodeUTF8(o + n, value, length);
    n += length;
  }
  out[n] = '\0';
  return status;
}

template <typename C32>
int UTF16FromUTF32(char16_t* out, const C32* in, size_t size) {
  if (out == nullptr || size == 0) return kLConvertOutputTooSmall;
  size_t n = 0;
  int status = kLConvertOK;
  for (const C32* p = in; p != nullptr && *p != C32(0); ++p) {
    uint32_t value = static_cast<uint32_t>(*p);
    if (value > 0x10FFFF) {
      value = kLReplacementCharacter;
      status = kLConvertMalformed;
    }
    const size_t units = value > 0xFFFF ? 2 : 1;
    // A surrogate pair is written whole or not at all: size 3 holds a pair and the terminator,
    // size 2 does not.
    if (n + units >= size) {
      status = kLConvertOutputTooSmall;
      break;
    }
    if (units == 2) {
      LCharSetsCodePointToSurrogatePair(char32_t(value), out[n], out[n + 1]);
    } else {
      out[n] = char16_t(value);
    }
    n += units;
  }
  out[n] = 0;
  return status;
}

template <typename C32>
int UTF32FromUTF16(C32* out, const char16_t* in, size_t size) {
  if (out == nullptr || size == 0) return kLConvertOutputTooSmall;
  size_t n = 0;
  bool malformed = false;
  int status = kLConvertOK;
  for (const char16_t* p = in; p != nullptr && *p != 0;) {
    char32_t value;
    const size_t units = DecodeUTF16(p, value, malformed);
    if (n + 1 >= size) {
      status = kLConvertOutputTooSmall;
      break;
    }
    out[n++] = C32(value);
    p += units;
  }
  out[n] = C32(0);
  // Malformed input is merged in last, so a full output takes precedence when both happened.
  if (status == kLConvertOK && malformed) status = kLConvertMalformed;
  return status;
}

}  // namespace

// --- Counting and indexing ---

size_t LGetUTF8CharacterByteCount(unsigned char lead) {
  // A stray continuation byte counts as one character, which lets callers step past it.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

// Returns how many bytes p lies behind its lead byte: 2 when p is at the AC of E2 82 AC. There is
// no lower bound to stop at, so the bytes before p must be readable back to a lead byte, or for
// four bytes. The result is at most 5.
size_t LGetUTF8CharacterByteIndex(const char* p) {
  size_t back = 0;
  while (back < 5 && IsContinuation(static_cast<unsigned char>(p[-static_cast<long>(back)]))) {
    ++back;
  }
  return back;
}

namespace {

// Steps over one character by the length rule, stopping at the terminator.
inline const char* NextCharacter(const char* p) {
  // The pointer must not be at the terminator, since one byte is stepped over unconditionally. The
  // following bytes are skipped without a check that they are continuations.
  size_t length = LGetUTF8CharacterByteCount(static_cast<unsigned char>(*p));
  ++p;
  while (--length > 0 && *p != '\0') ++p;
  return p;
}

}  // namespace

size_t utf8strlen(const char* text) {
  size_t count = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; p = NextCharacter(p)) ++count;
  return count;
}

// An index beyond the last character gives the byte length of the text.
size_t LCharsetsUTF8CharIndexToByteIndex(const char* text, size_t charIndex) {
  if (text == nullptr) return 0;
  const char* p = text;
  for (size_t i = 0; i < charIndex && *p != '\0'; ++i) p = NextCharacter(p);
  return size_t(p - text);
}

size_t LCharsetsCharIndexToArrayIndex(const char* text, size_t charIndex) {
  return LCharsetsUTF8CharIndexToByteIndex(text, charIndex);
}

size_t LCharsetsUTF8ByteIndexToCharIndex(const char* text, size_t byteIndex) {
  size_t count = 0;
  if (text == nullptr) return 0;
  // An index inside a character counts that character too: in "あb", byte indexes 1 to 3 all give
  // 1, and 4 gives 2.
  for (const char* p = text; *p != '\0' && size_t(p - text) < byteIndex; p = NextCharacter(p)) {
    ++count;
  }
  return count;
}

// Returns the full length of in, as strlcpy does, so a result of size or more means the copy was
// cut. The buffers must not overlap.
size_t utf8strlcpy(char* out, const char* in, size_t size) {
  const size_t length = in != nullptr ? std::strlen(in) : 0;
  if (out == nullptr || size == 0) return length;
  size_t n = length < size ? length : size - 1;
  if (n < length) {
    // in[n] is the first byte left out; when it continues a sequence, that whole character
    // goes, so the copy ends on a character boundary.
    size_t back = 0;
    // With "あい" and size 6, n starts at 5 on the last byte of い. Two steps back reach its lead
    // byte at 3, so only あ is copied.
    while (back < 5 && n > back && IsContinuation(static_cast<unsigned char>(in[n - back]))) {
      ++back;
    }
    // A run of continuation bytes with no lead in reach has no boundary to keep, so the text is
    // cut at the plain size.
    if (IsContinuation(static_cast<unsigned char>(in[n - back]))) back = 0;  // not UTF-8 here
    if (back > 0) n -= back;
  }
  std::memcpy(out, in, n);
  out[n] = '\0';
  return length;
}

// --- UTF-8 <-> UTF-32 ---

int LCopyUTF32FromUTF8Native(char32_t* out, const char* in, size_t size) { return UTF32FromUTF8(out, in, size); }
// The overloads differ only in the character type, which the template deduces from the pointers.
// The size counts output units including the terminator, not bytes.
int LCopyUTF32FromUTF8(wchar_t* out, const char* in, size_t size) { return UTF32FromUTF8(out, in, size); }
int LCopyToUTF32(char32_t* out, const char* in, size_t size) { return UTF32FromUTF8(out, in, size); }
int LCopyToUTF32(wchar_t* out, const char* in, size_t size) { return UTF32FromUTF8(out, in, size); }

int LCopyUTF8FromUTF32Native(char* out, const char32_t* in, size_t size) { return UTF8FromUTF32(out, in, size); }
int LCopyUTF8FromUTF32(char* out, const wchar_t* in, size_t size) { return UTF8FromUTF32(out, in, size); }
int LCopyFromUTF32(char* out, const char32_t* in, size_t size) { return UTF8FromUTF32(out, in, size); }
int LCopyFromUTF32(char* out, const wchar_t* in, size_t size) { return UTF8FromUTF32(out, in, size); }

// --- UTF-16 <-> UTF-32 ---

int LCopyUnicodeFromUTF32(char16_t* out, const char32_t* in, size_t size) { return UTF16FromUTF32(out, in, size); }
int LCopyUnicodeFromUTF32(char16_t* out, const wchar_t* in, size_t size) { return UTF16FromUTF32(out, in, size); }
int LCopyUTF32FromUnicode(char32_t* out, const char16_t* in, size_t size) { return UTF32FromUTF16(out, in, size); }
int LCopyUTF32FromUnicode(wchar_t* out, const char16_t* in, size_t size) { return UTF32FromUTF16(out, in, size); }

// --- UTF-8 <-> UTF-16 ---
// One pass with the same result as going through a UTF-32 buffer of `size` units: every
// character that fits in UTF-16 also fits in that buffer.

int LCopyUnicodeFromUTF8(char16_t* out, const char* in, size_t size) {
  if (out == nullptr || size == 0) return kLConvertOutputTooSmall;
  size_t n = 0;
  int status = kLConvertOK;
  if (in != nullptr) {
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    while (*s != 0) {
      char32_t value;
      const size_t length = DecodeStrict(s, value);
      if (length == 0) {
        status = kLConvertMalformed;
        break;
      }
      const size_t units = value > 0xFFFF ? 2 : 1;
      // A pair that finds only one free unit is left out, so the text never ends in half a
      // character.
      if (n + units >= size) {
        status = kLConvertOutputTooSmall;
        break;
      }
      if (units == 2) {
        LCharSetsCodePointToSurrogatePair(value, out[n], out[n + 1]);
      } else {
        out[n] = char16_t(value);
      }
      n += units;
      s += length;
    }
  }
  out[n] = 0;
  return status;
}

int LCopyUTF8FromUnicode(char* out, const char16_t* in, size_t size) {
  if (out == nullptr || size == 0) return kLConvertOutputTooSmall;
  size_t n = 0;
  bool malformed = false;
  int status = kLConvertOK;
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (const char16_t* p = in; p != nullptr && *p != 0;) {
    char32_t value;
    const size_t units = DecodeUTF16(p, value, malformed);
    // A lone surrogate has already become U+FFFD here, so its three bytes are included in the room
    // check.
    const size_t length = EncodedLength(value);
    if (n + length >= size) {
      status = kLConvertOutputTooSmall;
      break;
    }
    EncodeUTF8(o + n, value, length);
    n += length;
    p += units;
  }
  out[n] = '\0';
  if (status == kLConvertOK && malformed) status = kLConvertMalformed;
  return status;
}

// The caller's buffer must really hold kLDefaultConvertSize units, as nothing here can check it.
int LCopyUnicodeFromUTF8(char16_t* out, const char* in) { return LCopyUnicodeFromUTF8(out, in, kLDefaultConvertSize); }
int LCopyUTF8FromUnicode(char* out, const char16_t* in) { return LCopyUTF8FromUnicode(out, in, kLDefaultConvertSize); }

// A single unit takes at most three bytes, so out needs room for four with the terminator. For
// zero the result is 1, although out then reads as empty.
size_t LCopyFromUnicode(char* out, char16_t c) {
  const size_t length = EncodedLength(c);
  EncodeUTF8(reinterpret_cast<unsigned char*>(out), c, length);
  out[length] = '\0';
  return length;
}

int LCopyUnicodeFromUTF8(LStringLongTemplate<char16_t>& out, const LStringLongTemplate<char>& in) {
  // A UTF-16 text never has more units than its UTF-8 form has bytes.
  out.Reserve(in.GetLength() + 1);
  const int status = LCopyUnicodeFromUTF8(out.GetBuffer(), in.GetString(), out.GetCapacity());
  // The converter returns a status and not a length, so the length is measured up to the
  // terminator. After an error the string keeps the converted prefix.
  out.SetLength(tplstrlen(out.GetBuffer()));
  return status;
}

int LCopyUTF8FromUnicode(LStringLongTemplate<char>& out, const LStringLongTemplate<char16_t>& in) {
  // Six bytes per unit is more than enough: a single unit needs at most three, and a surrogate
  // pair needs four for its two units.
  out.Reserve(6 * in.GetLength() + 1);
  const int status = LCopyUTF8FromUnicode(out.GetBuffer(), in.GetString(), out.GetCapacity());
  out.SetLength(std::strlen(out.GetBuffer()));
  return status;
}

int LCopyToUnicode(LStringLongTemplate<char16_t>& out, const char* in) {
  // Two units per character: a character outside the BMP takes a surrogate pair.
  out.Reserve(2 * utf8strlen(in) + 1);
  // For well-formed characters utf8strlen steps by the same lengths as the strict decoder, so the
  // reservation also covers the part before a malformed sequence.
  const int status = LCopyUnicodeFromUTF8(out.GetBuffer(), in, out.GetCapacity());
  out.SetLength(tplstrlen(out.GetBuffer()));
  return status;
}

int LCopyFromUnicode(LStringLongTemplate<char>& out, const char16_t* in) {
  out.Reserve(6 * tplstrlen(in) + 1);
  const int status = LCopyUTF8FromUnicode(out.GetBuffer(), in, out.GetCapacity());
  out.SetLength(std::strlen(out.GetBuffer()));
  return status;
}

// Both directions are plain assignments, so malformed bytes are neither detected nor reported.
void LCopyFromUTF8(LStringLongTemplate<char>& out, const char* in) { out.Assign(in); }
void LCopyToUTF8(LStringLongTemplate<char>& out, const char* in) { out.Assign(in); }

// --- Other helpers ---

size_t LCopyToBigEndianUnicode(char16_t* out, const char16_t* in, size_t count, bool terminate) {
  // The swap is chosen at compile time from the machine's byte order; on a little-endian machine
  // 0x0041 becomes 0x4100.
  auto toBigEndian = [](char16_t unit) -> char16_t {
    if constexpr (std::endian::native == std::endian::little) {
      return char16_t((unit >> 8) | (unit << 8));
    } else {
      return unit;
    }
  };
  size_t n = 0;
  for (; n < count && in != nullptr && in[n] != 0; ++n) out[n] = toBigEndian(in[n]);
  // The terminator comes after the copied units, so out needs count + 1 units when the text fills
  // count. The returned length excludes it.
  if (terminate) {
    out[n] = 0;
    return n;
  }
  // Without a terminator the field is padded with big-endian spaces to exactly count units: "ab"
  // with count 5 gets three spaces and returns 5.
  for (; n < count; ++n) out[n] = toBigEndian(u' ');
  return count;
}

void LRemoveVarSelectorFromUnicode(LStringLongTemplate<char16_t>& text) {
  char16_t* buffer = text.GetBuffer();
  if (buffer == nullptr) return;
  size_t kept = 0;
  for (size_t i = 0; i < text.GetLength(); ++i) {
    // Kept units move down within the same buffer. The write index never passes the read index, so
    // no unit is overwritten before it is read; 2764 FE0F becomes 2764.
    if (buffer[i] < 0xFE00 || buffer[i] > 0xFE0F) buffer[kept++] = buffer[i];
  }
  text.SetLength(kept);
}

bool LCharsetsIsValidASCII(const char* text) {
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    // The cast is needed where char is signed, because there bytes from 0x80 up would be negative
    // and pass the test. Null and empty text count as valid.
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

bool LCharsetsIsLeftToRight(wchar_t c) {
  struct Range {
    uint32_t first, last;
  };
  // Ranges must stay in ascending order without overlap, because the search stops at the first
  // range that starts above the value. 0x05BF passes the first range, meets 0x05C0 and returns
  // true; 0x05D0 falls in the fourth range and returns false.
  static constexpr Range kRightToLeft[] = {
      {0x05BE, 0x05BE}, {0x05C0, 0x05C0}, {0x05C3, 0x05C3}, {0x05D0, 0x05EA}, {0x05F0, 0x05F4}, {0x061B, 0x061B},
      {0x061F, 0x061F}, {0x0621, 0x063A}, {0x0640, 0x064A}, {0x066D, 0x066F}, {0x0671, 0x06D5}, {0x06DD, 0x06DD},
      {0x06E5, 0x06E6}, {0x06FA, 0x06FE}, {0x0700, 0x070D}, {0x0710, 0x0710}, {0x0712, 0x072C}, {0x0780, 0x07A5},
      {0x07B1, 0x07B1}, {0x200F, 0x200F}, {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C},
      {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1}, {0xFBD3, 0xFD3D}, {0xFD50, 0xFD8F},
      {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFC}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
  };
  // A negative wchar_t turns into a large unsigned value, lies beyond the last range and so counts
  // as left to right.
  const uint32_t value = static_cast<uint32_t>(c);
  for (const Range& range : kRightToLeft) {
    if (value < range.first) return true;  // the table is sorted
    if (value <= range.last) return false;
  }
  return true;
}
