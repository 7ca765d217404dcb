// Conversions between UTF-8, the UTF-16 and UTF-32 forms and the 8-bit encodings.
#include "Unicode.h"

#include <cstring>

namespace pelkin::cf {
namespace {

// U+FFFD, the replacement character, stands in for input that has no valid code point.
constexpr char32_t kReplacement = 0xFFFD;

// Surrogates are halves of UTF-16 pairs and not characters, so UTF-8 and UTF-32 must not contain
// them.
bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes one sequence of possibly malformed bytes; returns its length, 0 when malformed.
size_t DecodeOne(std::string_view bytes, size_t index, char32_t& out) {
  // The index must be below the size of bytes: the lead byte is read without a check, and the
  // length test further down subtracts index from the size.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[index + k]); };
  const unsigned char lead = byte(0);
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed. This must come before the loop, which
  // reads the remaining bytes unchecked.
  if (bytes.size() - index < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC, the euro sign.
    value = (value << 6) | (byte(k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 has the right shape but decodes to 0, below
  // 0x800. The upper bound matters for lead byte F4, which can reach past U+10FFFF.
  if (value < minimum || value > 0x10FFFF || IsSurrogate(value)) return 0;
  out = value;
  return length;
}

// The upper half of Mac OS Roman, 0x80 to 0xFF.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

// kNative means that the encoding names no order, so a byte-order mark may decide it, with the
// host's order as the fallback.
enum class ByteOrder { kNative, kBig, kLittle };

ByteOrder FixedOrder(CFStringEncoding encoding) {
  switch (encoding) {
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF32BE:
      return ByteOrder::kBig;
    case kCFStringEncodingUTF16LE:
    case kCFStringEncodingUTF32LE:
      return ByteOrder::kLittle;
    default:
      return ByteOrder::kNative;
  }
}

bool IsUTF16(CFStringEncoding e) {
  return e == kCFStringEncodingUTF16 || e == kCFStringEncodingUTF16BE || e == kCFStringEncodingUTF16LE;
}
bool IsUTF32(CFStringEncoding e) {
  return e == kCFStringEncodingUTF32 || e == kCFStringEncodingUTF32BE || e == kCFStringEncodingUTF32LE;
}

constexpr bool kHostIsBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

bool IsBig(ByteOrder order) { return order == ByteOrder::kBig || (order == ByteOrder::kNative && kHostIsBig); }

// Takes the most significant byte first whichever order is stored: FE FF read as big and FF FE
// read as little both give 0xFEFF. The caller ensures that width bytes are there.
uint32_t ReadUnit(const UInt8* p, size_t width, bool big) {
  uint32_t value = 0;
  for (size_t k = 0; k < width; ++k) {
    const uint32_t b = p[big ? k : width - 1 - k];
    value = (value << 8) | b;
  }
  return value;
}

void WriteUnit(std::string& out, uint32_t value, size_t width, bool big) {
  for (size_t k = 0; k < width; ++k) {
    // The inverse of ReadUnit: 0x20AC in two bytes comes out as 20 AC when big and AC 20 when
    // little.
    const size_t shift = 8 * (big ? width - 1 - k : k);
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// Reads the order from a byte-order mark, if one leads; returns the bytes it takes.
size_t ReadByteOrderMark(const UInt8* bytes, size_t count, size_t width, ByteOrder& order) {
  // With a fixed order nothing is skipped, so a leading U+FEFF stays in the text as a character.
  if (order != ByteOrder::kNative || count < width) return 0;
  if (ReadUnit(bytes, width, true) == 0xFEFF) {
    order = ByteOrder::kBig;
    return width;
  }
  if (ReadUnit(bytes, width, false) == 0xFEFF) {
    order = ByteOrder::kLittle;
    return width;
  }
  // Without a mark the order stays kNative, which IsBig later resolves to the host's order.
  return 0;
}

}  // namespace

bool IsValidUTF8(std::string_view bytes) {
  char32_t ignored;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = DecodeOne(bytes, i, ignored);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t NextCodePoint(std::string_view valid, size_t& index) {
  char32_t c = kReplacement;
  const size_t n = DecodeOne(valid, index, c);
  // Malformed input still moves on by one byte, so a loop over the text ends. In that case c keeps
  // the replacement character, as DecodeOne writes it only on success. The index must be below the
  // size on entry.
  index += n == 0 ? 1 : n;
  return c;
}

void AppendUTF8(std::string& out, char32_t c) {
  // Replacing bad values first means that the output is well-formed UTF-8 whatever is passed in. A
  // caller that must refuse such values has to test for them beforehand.
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte holds the top bits and the following bytes six each: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUTF8Replacing(std::string& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t c;
    const size_t n = DecodeOne(bytes, i, c);
    if (n == 0) {
      AppendUTF8(out, kReplacement);
      // Only one byte is skipped, so that decoding can resume at the next possible lead byte. A
      // truncated E2 82 at the end therefore gives two replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
}

size_t UTF16Length(std::string_view valid) {
  size_t units = 0;
  for (unsigned char b : valid) {
    // Continuation bytes are skipped, so each sequence counts once, at its lead byte. Four-byte
    // sequences count twice because they need a surrogate pair. This matches the size of what
    // ToUTF16 returns for valid text.
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::u16string ToUTF16(std::string_view valid) {
  std::u16string units;
  // No sequence yields more units than it has bytes, so this reservation is enough.
  units.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const char32_t c = NextCodePoint(valid, i);
    if (c >= 0x10000) {
      // The 20 bits above 0x10000 are split in two halves: U+1F600 leaves 0xF600, giving D83D and
      // DE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

bool AppendFromUTF16(std::string& out, const char16_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it. The bound is tested first so that the
      // last unit does not cause a read past the end.
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // Together with the loop's own step this consumes both halves of the pair.
      ++i;
    } else if (IsSurrogate(c)) {
      // A low surrogate met here has no high one before it. Units decoded earlier have already
      // been appended to out.
      return false;
    }
    AppendUTF8(out, c);
  }
  return true;
}

bool IsSupportedEncoding(CFStringEncoding encoding) {
  switch (encoding) {
    case kCFStringEncodingMacRoman:
    case kCFStringEncodingISOLatin1:
    case kCFStringEncodingASCII:
    case kCFStringEncodingUTF8:
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE:
    case kCFStringEncodingUTF32:
    case kCFStringEncodingUTF32BE:
    case kCFStringEncodingUTF32LE:
      return true;
    default:
      return false;
  }
}

bool DecodeBytes(const UInt8* bytes, size_t count, CFStringEncoding encoding, std::string& out) {
  // Tested before the null check, so that a null pointer with a zero count is a valid empty input
  // as long as the encoding is supported.
  if (count == 0) return IsSupportedEncoding(encoding);
  if (bytes == nullptr) return false;
  switch (encoding) {
    case kCFStringEncodingUTF8: {
      const std::string_view view(reinterpret_cast<const char*>(bytes), count);
      // The whole input is checked before anything is appended, so a failure leaves out unchanged.
      // The ASCII case does the same.
      if (!IsValidUTF8(view)) return false;
      out.append(view);
      return true;
    }
    case kCFStringEncodingASCII:
      for (size_t i = 0; i < count; ++i) {
        if (bytes[i] >= 0x80) return false;
      }
      out.append(reinterpret_cast<const char*>(bytes), count);
      return true;
    case kCFStringEncodingISOLatin1:
      // Latin-1 byte values equal their code points, so they need no table, and every byte is
      // valid.
      for (size_t i = 0; i < count; ++i) AppendUTF8(out, bytes[i]);
      return true;
    case kCFStringEncodingMacRoman:
      for (size_t i = 0; i < count; ++i) {
        // The lower half is ASCII and the table starts at 0x80: byte 0x8E takes entry 14, U+00E9.
        AppendUTF8(out, bytes[i] < 0x80 ? bytes[i] : kMacRomanHigh[bytes[i] - 0x80]);
      }
      return true;
    default:
      break;
  }
  if (IsUTF16(encoding)) {
    // An odd count cannot be whole units. Rejecting it here also keeps the two-byte reads below
    // inside the buffer.
    if (count % 2 != 0) return false;
    ByteOrder order = FixedOrder(encoding);
    // May change order from kNative to the one the mark shows, so it has to run before any unit is
    // read.
    const size_t skip = ReadByteOrderMark(bytes, count, 2, order);
    std::u16string units;
    units.reserve((count - skip) / 2);
    for (size_t i = skip; i < count; i += 2) {
      units.push_back(static_cast<char16_t>(ReadUnit(bytes + i, 2, IsBig(order))));
    }
    // Units are gathered first because a surrogate pair spans two of them; the pairing rules are
    // then applied in one place.
    return AppendFromUTF16(out, units.data(), units.size());
  }
  if (IsUTF32(encoding)) {
    if (count % 4 != 0) return false;
    ByteOrder order = FixedOrder(encoding);
    const size_t skip = ReadByteOrderMark(bytes, count, 4, order);
    for (size_t i = skip; i < count; i += 4) {
      const char32_t c = ReadUnit(bytes + i, 4, IsBig(order));
      // AppendUTF8 would quietly turn such values into U+FFFD, so they are refused here to report
      // the input as invalid. Code points before the bad one are already in out.
      if (c > 0x10FFFF || IsSurrogate(c)) return false;
      AppendUTF8(out, c);
    }
    return true;
  }
  return false;
}

bool EncodeCodePoint(char32_t c, CFStringEncoding encoding, std::string& out) {
  switch (encoding) {
    case kCFStringEncodingUTF8:
      // AppendUTF8 would write a replacement character for a surrogate, hiding the failure from
      // the caller.
      if (IsSurrogate(c)) return false;
      AppendUTF8(out, c);
      return true;
    case kCFStringEncodingASCII:
      if (c >= 0x80) return false;
      out.push_back(static_cast<char>(c));
      return true;
    case kCFStringEncodingISOLatin1:
      if (c >= 0x100) return false;
      out.push_back(static_cast<char>(c));
      return true;
    case kCFStringEncodingMacRoman:
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return true;
      }
      // The table is searched backwards, from code point to byte: U+20AC is found at entry 91,
      // giving byte 0xDB. A code point that is not in it cannot be encoded.
      for (size_t k = 0; k < 128; ++k) {
        if (kMacRomanHigh[k] == c) {
          out.push_back(static_cast<char>(0x80 + k));
          return true;
        }
      }
      return false;
    default:
      break;
  }
  if (IsSurrogate(c) || c > 0x10FFFF) return false;
  // The forms without a fixed order are written in the host's order, and no mark is added here;
  // ByteOrderMark supplies that separately.
  const bool big = IsBig(FixedOrder(encoding));
  if (IsUTF16(encoding)) {
    if (c >= 0x10000) {
      WriteUnit(out, 0xD800 + ((c - 0x10000) >> 10), 2, big);
      WriteUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, big);
    } else {
      WriteUnit(out, c, 2, big);
    }
    return true;
  }
  if (IsUTF32(encoding)) {
    WriteUnit(out, c, 4, big);
    return true;
  }
  return false;
}

std::string ByteOrderMark(CFStringEncoding encoding) {
  std::string mark;
  // Only the forms without a fixed order carry a mark, as a reader needs it only there.
  if (encoding == kCFStringEncodingUTF16 || encoding == kCFStringEncodingUTF32) {
    // Going through the same encoder gives the mark the byte order that the following text will
    // have, FF FE for UTF-16 on a little-endian host.
    EncodeCodePoint(0xFEFF, encoding, mark);
  }
  return mark;
}

// A terminator is one whole zero unit, so its size follows the unit width. Encodings that are
// neither UTF-16 nor UTF-32 get 1, unsupported ones included.
size_t TerminatorSize(CFStringEncoding encoding) {
  if (IsUTF16(encoding)) return 2;
  if (IsUTF32(encoding)) return 4;
  return 1;
}

}  // namespace pelkin::cf
