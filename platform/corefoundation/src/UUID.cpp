// UUID values: created ones are counted, constant ones interned and immortal.
#include <CoreFoundation/CFUUID.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "Object.h"
#include "StringObject.h"

// A UUID object whose 16 bytes are fixed at construction. The bytes are const, so an object can be
// shared between holders and used as an interned constant without its hash or text changing.
struct PelkinCFUUID final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kUUIDType;
  explicit PelkinCFUUID(const CFUUIDBytes& b) : Object(kTypeID), bytes(b) {}
  bool Equals(const Object& other) const override {
    // The cast is unchecked, so other must already be known to be a UUID. Comparing raw bytes
    // matches what Hash covers, which keeps equal values on equal hashes.
    return memcmp(&bytes, &static_cast<const PelkinCFUUID&>(other).bytes, sizeof bytes) == 0;
  }
  CFHashCode Hash() const override { return pelkin::cf::HashBytes(&bytes, sizeof bytes); }
  void Describe(std::string& out, bool nested, int depth) const override;
  std::string Text() const;
  const CFUUIDBytes bytes;
};

// The memcpy calls between CFUUIDBytes and Key, and the bytewise comparison, rely on exactly 16
// bytes with no padding.
static_assert(sizeof(CFUUIDBytes) == 16);

namespace {

using Key = std::array<UInt8, 16>;

// The byte struct has no ordering or indexing of its own, so this copy gives a form that can key a
// std::map and be walked in a loop.
Key KeyOf(const CFUUIDBytes& bytes) {
  Key key;
  memcpy(key.data(), &bytes, sizeof bytes);
  return key;
}

CFUUIDBytes BytesOf(const Key& key) {
  CFUUIDBytes bytes;
  memcpy(&bytes, key.data(), sizeof bytes);
  return bytes;
}

// Gives 0 to 15, or -1 for anything that is not a hex digit, hyphens included.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PelkinCFUUID::Text() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const Key key = KeyOf(bytes);
  std::string text;
  for (size_t i = 0; i < key.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which yields groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[key[i] >> 4]);
    text.push_back(kHex[key[i] & 15]);
  }
  return text;
}

void PelkinCFUUID::Describe(std::string& out, bool, int) const { out += "<UUID " + Text() + ">"; }

extern "C" {

CFTypeID CFUUIDGetTypeID(void) { return PelkinCFUUID::kTypeID; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new PelkinCFUUID(bytes); }

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13,
                                UInt8 b14, UInt8 b15) {
  const CFUUIDBytes bytes = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  return CFUUIDCreateFromUUIDBytes(alloc, bytes);
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef alloc) {
  static std::mutex mutex;
  static std::random_device device;
  // The generator is shared by all threads and changes state on every draw, hence the lock around
  // its use. It is seeded once, on the first call.
  static std::mt19937_64 generator(device());
  Key key;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Two 64-bit draws fill the 16 bytes, eight at a time.
    for (size_t i = 0; i < key.size(); i += 8) {
      const uint64_t value = generator();
      memcpy(key.data() + i, &value, 8);
    }
  }
  // Keeps the low four random bits and forces the high ones, so 0xAB becomes 0x4B. The next line
  // does the same for the top two bits of byte 8, turning 0xFF into 0xBF.
  key[6] = static_cast<UInt8>((key[6] & 0x0F) | 0x40);  // version 4
  key[8] = static_cast<UInt8>((key[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return CFUUIDCreateFromUUIDBytes(alloc, BytesOf(key));
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidStr) {
  std::string_view text = pelkin::cf::TextOf(uuidStr);
  // Braces are dropped only as a pair around exactly 36 characters; a lone brace leaves a length
  // that the next check rejects.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return nullptr;
  Key key;
  size_t k = 0;
  for (size_t i = 0; i < text.size();) {
    // These are the hyphen positions of the 8-4-4-4-12 form. The digit runs between them have even
    // length, so a pair read at i and i + 1 stays inside the 36 characters, and the 32 digits fill
    // all 16 key bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    key[k++] = static_cast<UInt8>(hi * 16 + lo);
    i += 2;
  }
  return CFUUIDCreateFromUUIDBytes(alloc, BytesOf(key));
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  const auto* u = pelkin::cf::Cast<PelkinCFUUID>(uuid);
  return u == nullptr ? nullptr : pelkin::cf::MakeString(u->Text());
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
  // Interned forever, built lazily so that constants work during static initialisation.
  static std::mutex* const mutex = new std::mutex;
  // Held by pointer and not destroyed, so lookups still work while other static objects are being
  // torn down at exit.
  static auto* const table = new std::map<Key, PelkinCFUUID*>;
  const CFUUIDBytes bytes = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::lock_guard<std::mutex> lock(*mutex);
  // One lookup both finds an existing entry and reserves a slot for a new one. The lock spans this
  // and the creation below, so two threads asking for the same value get the same object.
  auto [it, inserted] = table->try_emplace(KeyOf(bytes), nullptr);
  if (inserted) {
    it->second = new PelkinCFUUID(bytes);
    it->second->MakeImmortal();
  }
  return it->second;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  const auto* u = pelkin::cf::Cast<PelkinCFUUID>(uuid);
  // A failed cast yields sixteen zero bytes, which a caller cannot tell from a real all-zero UUID.
  return u == nullptr ? CFUUIDBytes{} : u->bytes;
}

}  // extern "C"
