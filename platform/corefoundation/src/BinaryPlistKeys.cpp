// The binary form ("bplist00"): objects anywhere in the file, an offset table giving each
// object's position, and a 32-byte trailer with the table's position and integer widths. A
// dictionary object is a marker 0xDn (n entries, or 0xF and an integer object with the count)
// followed by n key references and n value references.
#include "BinaryPlistKeys.h"

#include <vector>

namespace pelkin::cf {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

class Scanner {
public:
  Scanner(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool HasKeyWithNul() {
    if (size_ < kHeaderSize + kTrailerSize) return false;
    const uint8_t* trailer = data_ + size_ - kTrailerSize;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    uint64_t objects = 0, table = 0;
    if (!ReadUInt(size_ - kTrailerSize + 8, 8, objects) || !ReadUInt(size_ - kTrailerSize + 24, 8, table)) {
      return false;
    }
    if (offset_size_ == 0 || offset_size_ > 8 || ref_size_ == 0 || ref_size_ > 8) return false;
    if (table > size_ || objects > (size_ - table) / offset_size_) return false;
    table_ = size_t(table);
    objects_ = size_t(objects);
    key_state_.assign(objects_, kUnchecked);
    for (size_t i = 0; i < objects_; ++i) {
      size_t offset = 0;
      if (ObjectOffset(i, offset) && (data_[offset] >> 4) == 0xD && DictionaryHasKeyWithNul(offset)) {
        return true;
      }
    }
    return false;
  }

private:
  enum : uint8_t { kUnchecked, kClean, kHasNul };

  bool ReadUInt(size_t at, size_t width, uint64_t& value) const {
    if (width > 8 || at > size_ || width > size_ - at) return false;
    value = 0;
    for (size_t k = 0; k < width; ++k) value = (value << 8) | data_[at + k];
    return true;
  }

  bool ObjectOffset(size_t index, size_t& offset) const {
    uint64_t value = 0;
    if (index >= objects_ || !ReadUInt(table_ + index * offset_size_, offset_size_, value)) {
      return false;
    }
    if (value >= size_) return false;
    offset = size_t(value);
    return true;
  }

  // The length of the object at offset (its marker's low nibble, or the integer after it);
  // pos is left at the object's content.
  bool Length(size_t offset, uint64_t& length, size_t& pos) const {
    length = data_[offset] & 0x0F;
    pos = offset + 1;
    if (length != 0x0F) return true;
    if (pos >= size_ || (data_[pos] >> 4) != 0x1) return false;
    size_t width = size_t(1) << (data_[pos] & 0x0F);
    if (width > 8 || !ReadUInt(pos + 1, width, length)) return false;
    pos += 1 + width;
    return true;
  }

  bool DictionaryHasKeyWithNul(size_t offset) {
    uint64_t count = 0;
    size_t pos = 0;
    if (!Length(offset, count, pos)) return false;
    if (pos > size_ || count > (size_ - pos) / ref_size_) return false;
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t ref = 0;
      if (!ReadUInt(pos + size_t(k) * ref_size_, ref_size_, ref) || ref >= objects_) continue;
      if (KeyHasNul(size_t(ref))) return true;
    }
    return false;
  }

  bool KeyHasNul(size_t index) {
    if (key_state_[index] != kUnchecked) return key_state_[index] == kHasNul;
    key_state_[index] = kClean;
    size_t offset = 0;
    uint64_t length = 0;
    size_t pos = 0;
    if (!ObjectOffset(index, offset) || !Length(offset, length, pos)) return false;
    const uint8_t type = data_[offset] >> 4;
    // ASCII (0x5) and UTF-8 (0x7) strings count bytes, UTF-16 strings (0x6) 16-bit units.
    const uint64_t unit = type == 0x6 ? 2 : 1;
    if ((type != 0x5 && type != 0x6 && type != 0x7) || pos > size_ || length > (size_ - pos) / unit) {
      return false;
    }
    for (uint64_t i = 0; i < length; ++i) {
      const uint8_t* c = data_ + pos + size_t(i * unit);
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) {
        key_state_[index] = kHasNul;
        return true;
      }
    }
    return false;
  }

  const uint8_t* data_;
  size_t size_;
  size_t offset_size_ = 0;
  size_t ref_size_ = 0;
  size_t table_ = 0;
  size_t objects_ = 0;
  std::vector<uint8_t> key_state_;
};

}  // namespace

bool BinaryPlistHasKeyWithNul(const uint8_t* data, size_t size) {
  return data != nullptr && Scanner(data, size).HasKeyWithNul();
}

}  // namespace pelkin::cf
