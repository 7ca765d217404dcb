// Strings: creation, conversion to and from the supported encodings, access and appending.
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "StringObject.h"

using pelkin::cf::Cast;
using pelkin::cf::CastMutable;

// A string described by itself is its bare text; inside a container it is quoted and escaped, so
// a"b becomes "a\"b". Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match no
// case and pass through unchanged.
void PelkinCFString::Describe(std::string& out, bool nested, int) const {
  if (!nested) {
    out += text;
    return;
  }
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

namespace pelkin::cf {

// Does not check its argument: callers must have decoded or validated the text, since the rest of
// the code reads it as UTF-8.
CFStringRef MakeString(std::string valid_utf8) { return new PelkinCFString(std::move(valid_utf8), false); }

// The view points into the string object, so it must not outlive the object or be kept across an
// append. A failed cast gives an empty view, which callers cannot tell from an empty string.
std::string_view TextOf(CFStringRef string) {
  const auto* s = Cast<PelkinCFString>(string);
  return s == nullptr ? std::string_view() : std::string_view(s->text);
}

}  // namespace pelkin::cf

namespace {

using pelkin::cf::MakeString;

// Gives null for immutable strings as well, which is what turns the append functions into no-ops
// on them.
PelkinCFString* MutableString(CFMutableStringRef string) {
  auto* s = CastMutable<PelkinCFString>(string);
  return s != nullptr && s->is_mutable ? s : nullptr;
}

// The UTF-16 units of range, or false when range does not lie inside the string.
bool UnitsInRange(const PelkinCFString& s, CFRange range, std::u16string& units) {
  const auto length = static_cast<CFIndex>(s.utf16_length);
  // The location is checked first, so length - range.location cannot go negative, and comparing
  // this way avoids the overflow that location + length could cause. With length 5, {2, 4} fails
  // because 4 > 3, while {5, 0} passes and yields no units.
  if (range.location < 0 || range.length < 0 || range.location > length || range.length > length - range.location) {
    return false;
  }
  // Converts the whole text on each call, even for one unit, because UTF-8 cannot be indexed by
  // UTF-16 position. The range may cut a surrogate pair, so callers have to cope with a lone half.
  units = pelkin::cf::ToUTF16(s.text).substr(static_cast<size_t>(range.location), static_cast<size_t>(range.length));
  return true;
}

bool IsWideEncoding(CFStringEncoding encoding) { return pelkin::cf::TerminatorSize(encoding) > 1; }

}  // namespace

extern "C" {

CFTypeID CFStringGetTypeID(void) { return PelkinCFString::kTypeID; }

CFStringRef CFStringMakeConstantString(const char* utf8) {
  // Interned forever; the table is built lazily so that constant strings work during the
  // static initialisation of any module.
  static std::mutex* const mutex = new std::mutex;
  // Held by pointer and never deleted, so constant strings stay usable while other modules run
  // their static destructors.
  static auto* const table = new std::unordered_map<std::string, PelkinCFString*>;
  if (utf8 == nullptr) utf8 = "";
  // Held across both lookup and creation, so threads asking for the same text get the same object.
  std::lock_guard<std::mutex> lock(*mutex);
  auto [it, inserted] = table->try_emplace(utf8, nullptr);
  if (inserted) {
    std::string text;
    pelkin::cf::AppendUTF8Replacing(text, utf8);
    it->second = new PelkinCFString(std::move(text), false);
    // Callers get the pointer without a retain of their own, and the table keeps it too, so the
    // object must not go away through releases.
    it->second->MakeImmortal();
  }
  return it->second;
}

// The unnamed last flag is ignored. A negative count is refused before the cast to size_t, which
// would turn -1 into a huge length.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean) {
  if (numBytes < 0) return nullptr;
  std::string text;
  if (!pelkin::cf::DecodeBytes(bytes, static_cast<size_t>(numBytes), encoding, text)) return nullptr;
  return MakeString(std::move(text));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr), static_cast<CFIndex>(strlen(cStr)),
                                 encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  // A null pointer is accepted with a count of zero and gives an empty string.
  if (numChars < 0 || (chars == nullptr && numChars > 0)) return nullptr;
  std::string text;
  if (!pelkin::cf::AppendFromUTF16(text, reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(numChars))) {
    return nullptr;
  }
  return MakeString(std::move(text));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
  const auto* s = Cast<PelkinCFString>(theString);
  if (s == nullptr) return nullptr;
  // An immutable string can be shared, so the copy is one more reference to the same object. A
  // mutable one is duplicated, otherwise later appends would show through the copy.
  if (!s->is_mutable) {
    s->Retain();
    return s;
  }
  return MakeString(s->text);
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range) {
  const auto* s = Cast<PelkinCFString>(str);
  std::u16string units;
  if (s == nullptr || !UnitsInRange(*s, range, units)) return nullptr;
  std::string text;
  if (!pelkin::cf::AppendFromUTF16(text, units.data(), units.size())) return nullptr;
  return MakeString(std::move(text));
}

// Counts UTF-16 units, not bytes or characters: U+00E9 is 1 unit from 2 bytes, U+1F3B5 is 2 units
// from 4 bytes.
CFIndex CFStringGetLength(CFStringRef theString) {
  const auto* s = Cast<PelkinCFString>(theString);
  return s == nullptr ? 0 : static_cast<CFIndex>(s->utf16_length);
}

UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) {
  const auto* s = Cast<PelkinCFString>(theString);
  std::u16string units;
  // Zero means out of range, but also a real U+0000, so callers that care should compare the index
  // with the length first.
  if (s == nullptr || !UnitsInRange(*s, CFRangeMake(idx, 1), units)) return 0;
  return units[0];
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer) {
  const auto* s = Cast<PelkinCFString>(theString);
  if (s == nullptr || buffer == nullptr || range.location < 0 || range.length <= 0) return;
  const std::u16string units = pelkin::cf::ToUTF16(s->text);
  const auto start = static_cast<size_t>(range.location);
  // Unlike UnitsInRange, this clips at the end of the string. With 5 units and range {3, 4}, two
  // units are written and the other two buffer slots stay untouched.
  for (size_t i = 0; i < static_cast<size_t>(range.length) && start + i < units.size(); ++i) {
    buffer[i] = units[start + i];
  }
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const auto* s = Cast<PelkinCFString>(theString);
  if (buffer == nullptr || bufferSize <= 0) return false;
  // Set before the remaining checks, so a later failure leaves an empty C string and not stale
  // contents.
  buffer[0] = '\0';
  if (s == nullptr) return false;
  std::string encoded;
  if (encoding == kCFStringEncodingUTF8) {
    encoded = s->text;
  } else {
    // NextCodePoint advances i, which is why the loop has no increment. One character that the
    // encoding lacks fails the whole call.
    for (size_t i = 0; i < s->text.size();) {
      if (!pelkin::cf::EncodeCodePoint(pelkin::cf::NextCodePoint(s->text, i), encoding, encoded)) {
        return false;
      }
    }
  }
  const size_t terminator = pelkin::cf::TerminatorSize(encoding);
  // The text is encoded in full before this check, so the buffer never gets a partial result.
  // "abc" in UTF-8 needs 4 bytes, and a size of 3 fails.
  if (encoded.size() + terminator > static_cast<size_t>(bufferSize)) return false;
  memcpy(buffer, encoded.data(), encoded.size());
  memset(buffer + encoded.size(), 0, terminator);
  return true;
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  const auto* s = Cast<PelkinCFString>(theString);
  if (s == nullptr) return nullptr;
  // Returns the string's own storage, valid until the string is changed or freed.
  if (encoding == kCFStringEncodingUTF8) return s->text.c_str();
  // Equal counts prove the text is pure ASCII: a character outside it takes more UTF-8 bytes than
  // UTF-16 units, as with U+00E9 (2 bytes, 1 unit). Otherwise the result is null and the caller
  // has to copy through CFStringGetCString.
  if (encoding == kCFStringEncodingASCII && s->utf16_length == s->text.size()) {
    return s->text.c_str();
  }
  return nullptr;
}

CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
  if (usedBufLen != nullptr) *usedBufLen = 0;
  const auto* s = Cast<PelkinCFString>(theString);
  std::u16string units;
  if (s == nullptr || !pelkin::cf::IsSupportedEncoding(encoding) || !UnitsInRange(*s, range, units)) {
    return 0;
  }
  // A null buffer means measuring: nothing is copied and no limit applies, so usedBufLen reports
  // the size needed.
  const size_t capacity = buffer == nullptr ? SIZE_MAX : static_cast<size_t>(std::max<CFIndex>(maxBufLen, 0));
  std::string out;
  if (isExternalRepresentation) {
    // The mark counts towards the bytes used but not towards the units returned.
    out = pelkin::cf::ByteOrderMark(encoding);
    if (out.size() > capacity) return 0;
  }
  size_t converted = 0;
  while (converted < units.size()) {
    char32_t c = units[converted];
    size_t taken = 1;
    if (c >= 0xD800 && c <= 0xDBFF && converted + 1 < units.size() && units[converted + 1] >= 0xDC00 &&
        units[converted + 1] <= 0xDFFF) {
      // Joins a surrogate pair. D83C DFB5 gives 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[converted + 1] - 0xDC00);
      taken = 2;
    }
    std::string piece;
    if (!pelkin::cf::EncodeCodePoint(c, encoding, piece)) {
      // A lone surrogate (range cut a pair) or a character the encoding lacks.
      if (lossByte == 0 || IsWideEncoding(encoding)) break;
      piece.assign(1, static_cast<char>(lossByte));
    }
    // Checked per character, so output never ends inside one and a pair is taken whole or not at
    // all. The units returned tell the caller where to resume.
    if (out.size() + piece.size() > capacity) break;
    out += piece;
    converted += taken;
  }
  if (buffer != nullptr) memcpy(buffer, out.data(), out.size());
  if (usedBufLen != nullptr) *usedBufLen = static_cast<CFIndex>(out.size());
  return static_cast<CFIndex>(converted);
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0 || !pelkin::cf::IsSupportedEncoding(encoding)) return kCFNotFound;
  // A UTF-16 unit needs at most 3 bytes of UTF-8 (a pair, 2 units, takes 4); in the wide
  // encodings each unit becomes at most one code unit of their own width.
  const CFIndex factor =
      encoding == kCFStringEncodingUTF8 ? 3 : static_cast<CFIndex>(pelkin::cf::TerminatorSize(encoding));
  // Dividing first avoids overflow in the multiplication. Four units in UTF-8 give 12 bytes, with
  // no room for a terminator included.
  if (length > LONG_MAX / factor) return kCFNotFound;
  return length * factor;
}

CFIndex CFStringGetMaximumSizeOfFileSystemRepresentation(CFStringRef string) {
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
  // The extra byte is for the terminating NUL that CFStringGetFileSystemRepresentation writes.
  return size == kCFNotFound ? kCFNotFound : size + 1;
}

Boolean CFStringGetFileSystemRepresentation(CFStringRef string, char* buffer, CFIndex maxBufLen) {
  return CFStringGetCString(string, buffer, maxBufLen, kCFStringEncodingUTF8);
}

CFStringEncoding CFStringGetSystemEncoding(void) { return kCFStringEncodingUTF8; }

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) { return pelkin::cf::IsSupportedEncoding(encoding); }

Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix) {
  const std::string_view text = pelkin::cf::TextOf(theString);
  const std::string_view p = pelkin::cf::TextOf(prefix);
  // An empty prefix is not found, as the original answers.
  return !p.empty() && text.substr(0, p.size()) == p;
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) {
  const std::string_view text = pelkin::cf::TextOf(theString);
  const std::string_view p = pelkin::cf::TextOf(suffix);
  // The size test must come first, since the unsigned subtraction would wrap for a suffix longer
  // than the text.
  return !p.empty() && text.size() >= p.size() && text.substr(text.size() - p.size()) == p;
}

SInt32 CFStringGetIntValue(CFStringRef str) {
  // Copied because a string_view promises no terminating NUL, which strtoll needs.
  const std::string text(pelkin::cf::TextOf(str));
  const long long value = strtoll(text.c_str(), nullptr, 10);
  // Out-of-range numbers saturate: "3000000000" gives 2147483647. Parsing stops at the first
  // non-digit, so "12abc" gives 12 and "abc" gives 0.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<SInt32>(value);
}

double CFStringGetDoubleValue(CFStringRef str) {
  std::string_view text = pelkin::cf::TextOf(str);
  // from_chars accepts neither leading white space nor a plus sign, so both are stripped here: "
  // +2.5kg" gives 2.5.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars, unlike strtod, does not depend on the process locale's decimal point.
  double value = 0.0;
  // The result code is not needed: on a mismatch or an out-of-range number value keeps its 0.0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The unnamed size argument, a maximum length in the API, is ignored; the string grows as needed.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new PelkinCFString(std::string(), true); }

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef theString) {
  return new PelkinCFString(std::string(pelkin::cf::TextOf(theString)), true);
}

void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString) {
  auto* s = MutableString(theString);
  const auto* other = Cast<PelkinCFString>(appendedString);
  if (s == nullptr || other == nullptr) return;
  // Appending a string to itself goes through a copy, so that Append does not read from the text
  // it is growing.
  if (s == other) {
    const std::string copy = other->text;
    s->Append(copy);
  } else {
    s->Append(other->text);
  }
}

void CFStringAppendCString(CFMutableStringRef theString, const char* cStr, CFStringEncoding encoding) {
  auto* s = MutableString(theString);
  if (s == nullptr || cStr == nullptr) return;
  std::string text;
  // Decodes into a temporary first, so input that fails to decode leaves the string unchanged.
  // Going through Append, not text directly, matters because utf16_length is stored separately and
  // must stay in step.
  if (pelkin::cf::DecodeBytes(reinterpret_cast<const UInt8*>(cStr), strlen(cStr), encoding, text)) {
    s->Append(text);
  }
}

void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar* chars, CFIndex numChars) {
  auto* s = MutableString(theString);
  if (s == nullptr || chars == nullptr || numChars <= 0) return;
  std::string text;
  if (pelkin::cf::AppendFromUTF16(text, reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(numChars))) {
    s->Append(text);
  }
}

}  // extern "C"
