/*
 * Turns a message dictionary into one flat record plus a list of descriptors, and turns such a
 * record back into objects. Encoding writes the header with two blank fields, lets Writer walk the
 * values recursively, then fills the blanks in. Decoding checks the header first and lets Reader
 * walk the body with the same tags and nesting limit. From its construction Reader answers for the
 * received descriptors, and gives each one up only when an object takes it. EncodeDataFramePrefix
 * lays out one common shape by hand, so a change to the layout in Writer or EncodeFrame has to be
 * made there too.
 */
#include "wire.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

namespace pelkin::xpc {
namespace {

// These numbers are the bytes on the wire. Renumbering one breaks the exchange with any peer built
// with the old values, so a new type needs a new number, a branch in Writer::Value and a case in
// Reader::Value.
enum Tag : uint8_t {
  kTagNull = 0,
  kTagBool = 1,
  kTagInt64 = 2,
  kTagUInt64 = 3,
  kTagDouble = 4,
  kTagDate = 5,
  kTagData = 6,
  kTagUUID = 7,
  kTagString = 8,
  kTagFd = 9,
  kTagEndpoint = 10,
  kTagArray = 11,
  kTagDictionary = 12,
};

// ---- Encoding ----------------------------------------------------------------------------

class Writer {
public:
  Writer(std::vector<uint8_t>& out, FdList& fds) : out_(out), fds_(fds) {}

  void U8(uint8_t v) { out_.push_back(v); }
  // Integers go out as they lie in memory, so the little-endian order of the format rests on a
  // little-endian host.
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // The header is already in out_, so the limit covers the whole record, as the length check in
  // DecodeFrame does. A record of exactly the limit passes in both.
  bool TooLarge() const { return out_.size() > kXPCMaxMessageBytes; }

  // Appends one value, calling itself for the contents of containers. The first result other than
  // kOk ends the walk at every level and leaves a partial record behind. The check on entry stops
  // a container with many items soon after the limit is passed, not after the last item.
  EncodeResult Value(xpc_object_t v, size_t depth) {
    if (TooLarge()) return EncodeResult::kTooLarge;
    xpc_type_t t = xpc_get_type(v);
    if (t == XPC_TYPE_NULL) {
      U8(kTagNull);
    } else if (t == XPC_TYPE_BOOL) {
      U8(kTagBool);
      U8(xpc_bool_get_value(v) ? 1 : 0);
    } else if (t == XPC_TYPE_INT64) {
      U8(kTagInt64);
      U64(static_cast<uint64_t>(xpc_int64_get_value(v)));
    } else if (t == XPC_TYPE_UINT64) {
      U8(kTagUInt64);
      U64(xpc_uint64_get_value(v));
    } else if (t == XPC_TYPE_DOUBLE) {
      double d = xpc_double_get_value(v);
      U8(kTagDouble);
      Bytes(&d, 8);
    } else if (t == XPC_TYPE_DATE) {
      U8(kTagDate);
      U64(static_cast<uint64_t>(xpc_date_get_value(v)));
    } else if (t == XPC_TYPE_DATA) {
      size_t n = xpc_data_get_length(v);
      // Tested before the cast to 32 bits and before the copy, so a huge length is neither cut
      // short in the length field nor copied into the buffer.
      if (n > kXPCMaxMessageBytes) return EncodeResult::kTooLarge;
      U8(kTagData);
      U32(static_cast<uint32_t>(n));
      Bytes(xpc_data_get_bytes_ptr(v), n);
    } else if (t == XPC_TYPE_UUID) {
      U8(kTagUUID);
      Bytes(xpc_uuid_get_bytes(v), 16);
    } else if (t == XPC_TYPE_STRING) {
      size_t n = xpc_string_get_length(v);
      if (n > kXPCMaxMessageBytes) return EncodeResult::kTooLarge;
      U8(kTagString);
      U32(static_cast<uint32_t>(n));
      Bytes(xpc_string_get_string_ptr(v), n);
    } else if (t == XPC_TYPE_FD || t == XPC_TYPE_ENDPOINT) {
      // The body holds the position in fds_, not the descriptor's number, which means nothing in
      // another process. An object that occurs twice in a message gets two positions, which keeps
      // the rule that each position is referenced once.
      if (fds_.count == kXPCMaxDescriptorsPerMessage) return EncodeResult::kTooManyDescriptors;
      int fd = t == XPC_TYPE_FD ? static_cast<XPCFd*>(v)->fd : static_cast<XPCEndpoint*>(v)->fd;
      U8(t == XPC_TYPE_FD ? kTagFd : kTagEndpoint);
      U32(static_cast<uint32_t>(fds_.count));
      fds_.fds[fds_.count++] = fd;
    } else if (t == XPC_TYPE_ARRAY) {
      // The outermost dictionary has depth 0, so with a limit of N at most N containers nest;
      // plain values inside the innermost one are still accepted.
      if (depth >= kXPCMaxNestingDepth) return EncodeResult::kTooDeep;
      auto* a = static_cast<XPCArray*>(v);
      U8(kTagArray);
      U32(static_cast<uint32_t>(a->count));
      for (size_t i = 0; i < a->count; ++i) {
        if (EncodeResult r = Value(a->items[i], depth + 1); r != EncodeResult::kOk) return r;
      }
    } else if (t == XPC_TYPE_DICTIONARY) {
      if (depth >= kXPCMaxNestingDepth) return EncodeResult::kTooDeep;
      auto* d = static_cast<XPCDictionary*>(v);
      U8(kTagDictionary);
      U32(static_cast<uint32_t>(d->count));
      for (size_t i = 0; i < d->count; ++i) {
        const XPCDictionary::Entry& e = d->At(i);
        if (e.key.size() > kXPCMaxKeyBytes) return EncodeResult::kTooLarge;
        U32(static_cast<uint32_t>(e.key.size()));
        Bytes(e.key.data(), e.key.size());
        if (EncodeResult r = Value(e.value, depth + 1); r != EncodeResult::kOk) return r;
      }
    } else {
      // Connections and errors do not travel; endpoints stand for listeners.
      return EncodeResult::kNotEncodable;
    }
    return TooLarge() ? EncodeResult::kTooLarge : EncodeResult::kOk;
  }

private:
  std::vector<uint8_t>& out_;
  FdList& fds_;
};

// ---- Decoding ----------------------------------------------------------------------------

class Reader {
public:
  // Takes over the duty to close the descriptors but only borrows both arrays, which must outlive
  // the reader. The count must be at most 32, or the shifts on the claim mask are undefined.
  Reader(const uint8_t* p, size_t n, const int* fds, size_t fd_count)
      : p_(p), end_(p + n), fds_(fds), fd_count_(fd_count) {}

  ~Reader() {
    // Whatever the body did not take is closed here, on success and on failure alike.
    for (size_t i = 0; i < fd_count_; ++i) {
      if (!(claimed_ & (1u << i))) ::close(fds_[i]);
    }
  }

  // Compares the mask with one that has the lowest fd_count_ bits set: three descriptors need
  // binary 111, which is 7. The case of 32 stands apart because shifting a 32-bit value by 32 is
  // undefined.
  bool AllClaimed() const { return claimed_ == (fd_count_ == 32 ? ~0u : (1u << fd_count_) - 1); }
  bool AtEnd() const { return p_ == end_; }

  // Reads one value at p_ and moves past it. On an error *out may hold a partly filled container,
  // which the caller has to release; for other values it is left as it was.
  XPCProtocolError Value(size_t depth, xpc_object_t* out) {
    uint8_t tag;
    if (!Take(&tag, 1)) return XPCProtocolErrorMalformedBody;
    switch (tag) {
      case kTagNull:
        *out = xpc_null_create();
        return XPCProtocolErrorNone;
      case kTagBool: {
        uint8_t b;
        // Only 0 and 1 are accepted, the two bytes Writer produces.
        if (!Take(&b, 1) || b > 1) return XPCProtocolErrorMalformedBody;
        *out = xpc_bool_create(b == 1);
        return XPCProtocolErrorNone;
      }
      case kTagInt64:
      case kTagUInt64:
      case kTagDouble:
      case kTagDate: {
        uint64_t raw;
        if (!Take(&raw, 8)) return XPCProtocolErrorMalformedBody;
        if (tag == kTagInt64) *out = xpc_int64_create(static_cast<int64_t>(raw));
        if (tag == kTagUInt64) *out = xpc_uint64_create(raw);
        if (tag == kTagDate) *out = xpc_date_create(static_cast<int64_t>(raw));
        if (tag == kTagDouble) {
          double d;
          std::memcpy(&d, &raw, 8);
          *out = xpc_double_create(d);
        }
        return XPCProtocolErrorNone;
      }
      case kTagData:
      case kTagString: {
        uint32_t n;
        // The length is compared with what remains before p_ moves, so p_ never passes end_. A
        // length of zero is valid.
        if (!Take(&n, 4) || n > Remaining()) return XPCProtocolErrorMalformedBody;
        const char* bytes = reinterpret_cast<const char*>(p_);
        p_ += n;
        if (tag == kTagData) {
          *out = new XPCData(bytes, n);
        } else {
          // Data may hold zero bytes, a string may not. The test comes before the object is made,
          // so nothing has to be released here.
          if (std::memchr(bytes, '\0', n) != nullptr) return XPCProtocolErrorMalformedBody;
          *out = new XPCString(bytes, n);
        }
        return XPCProtocolErrorNone;
      }
      case kTagUUID: {
        unsigned char uuid[16];
        if (!Take(uuid, 16)) return XPCProtocolErrorMalformedBody;
        *out = new XPCUUID(uuid);
        return XPCProtocolErrorNone;
      }
      case kTagFd:
      case kTagEndpoint: {
        uint32_t index;
        if (!Take(&index, 4)) return XPCProtocolErrorMalformedBody;
        // The range test comes first, as it also keeps the shift within the mask. If two values
        // both name index 0, the second finds the bit set and is refused, so no two objects own
        // the same descriptor.
        if (index >= fd_count_ || (claimed_ & (1u << index))) return XPCProtocolErrorDescriptorMismatch;
        // From here on the destructor leaves this descriptor alone, and the object created next is
        // the one to close it.
        claimed_ |= 1u << index;
        if (tag == kTagFd) {
          *out = new XPCFd(fds_[index]);
        } else {
          *out = new XPCEndpoint(fds_[index]);
        }
        return XPCProtocolErrorNone;
      }
      case kTagArray:
      case kTagDictionary:
        return Container(tag, depth, out);
      default:
        return XPCProtocolErrorMalformedBody;
    }
  }

private:
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  // Copies with memcpy because fields follow each other without padding and may be unaligned. When
  // too few bytes remain, neither dst nor p_ changes.
  bool Take(void* dst, size_t n) {
    if (n > Remaining()) return false;
    std::memcpy(dst, p_, n);
    p_ += n;
    return true;
  }

  // Stores the new container in *out before reading its entries, so that after a failure the
  // caller's release also reaches the entries already added and the descriptors they took.
  XPCProtocolError Container(uint8_t tag, size_t depth, xpc_object_t* out) {
    if (depth >= kXPCMaxNestingDepth) return XPCProtocolErrorNestingTooDeep;
    uint32_t count;
    // Every entry needs at least one byte, so a count beyond the remaining bytes is a lie.
    if (!Take(&count, 4) || count > Remaining()) return XPCProtocolErrorMalformedBody;
    if (tag == kTagArray) {
      auto* array = new XPCArray();
      *out = array;
      for (uint32_t i = 0; i < count; ++i) {
        xpc_object_t item = nullptr;
        if (XPCProtocolError e = Value(depth + 1, &item); e != XPCProtocolErrorNone) {
          xpc_release(item);
          return e;
        }
        array->Append(item);
      }
      return XPCProtocolErrorNone;
    }
    auto* dict = new XPCDictionary();
    *out = dict;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t key_length;
      if (!Take(&key_length, 4)) return XPCProtocolErrorMalformedBody;
      if (key_length > kXPCMaxKeyBytes) return XPCProtocolErrorKeyTooLong;
      if (key_length > Remaining()) return XPCProtocolErrorMalformedBody;
      // A view into the received bytes, made only after the length has been checked against the
      // key limit and the remaining bytes.
      std::string_view key(reinterpret_cast<const char*>(p_), key_length);
      p_ += key_length;
      if (key.find('\0') != std::string_view::npos) return XPCProtocolErrorMalformedBody;
      if (dict->Find(key) != nullptr) return XPCProtocolErrorDuplicateKey;
      xpc_object_t value = nullptr;
      if (XPCProtocolError e = Value(depth + 1, &value); e != XPCProtocolErrorNone) {
        xpc_release(value);
        return e;
      }
      dict->Set(key, value);
    }
    return XPCProtocolErrorNone;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const int* fds_;
  size_t fd_count_;
  // Bit i is set once an object has taken fds_[i].
  uint32_t claimed_ = 0;
};

static_assert(kXPCMaxDescriptorsPerMessage <= 32, "the claim mask is 32 bits");

}  // namespace

// Only kOk makes the output usable; after another result out and fds may hold part of a message.
// For a dictionary with the key "a" and the value true, the body is 1 + 4 + 4 + 1 + 1 + 1 = 12
// bytes and the record 36.
EncodeResult EncodeFrame(xpc_object_t message, const FrameInfo& info, std::vector<uint8_t>& out, FdList& fds) {
  out.clear();
  fds.count = 0;
  if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) return EncodeResult::kNotEncodable;
  Writer w(out, fds);
  w.U32(kFrameMagic);
  w.U32(info.flags);
  w.U32(0);  // body length, filled in below
  w.U32(0);  // descriptor count, filled in below
  w.U64(info.message_id);
  if (EncodeResult r = w.Value(message, 0); r != EncodeResult::kOk) return r;
  auto body = static_cast<uint32_t>(out.size() - kFrameHeaderBytes);
  auto count = static_cast<uint32_t>(fds.count);
  // Offsets 8 and 12 are the two zero fields written above, after the magic and the flags. Their
  // values are known only once the body is complete.
  std::memcpy(out.data() + 8, &body, 4);
  std::memcpy(out.data() + 12, &count, 4);
  return EncodeResult::kOk;
}

size_t EncodeDataFramePrefix(std::string_view key, size_t data_length, uint8_t (&out)[kDataFramePrefixMaxBytes]) {
  // Also keeps the writes below inside out, whose size allows for the longest permitted key.
  if (key.size() > kXPCMaxKeyBytes) return 0;
  const size_t prefix = kFrameHeaderBytes + 1 + 4 + 4 + key.size() + 1 + 4;
  // Subtracting on the limit's side avoids the overflow that prefix + data_length could have with
  // a huge data_length.
  if (data_length > kXPCMaxMessageBytes - prefix) return 0;
  uint8_t* at = out;
  auto put32 = [&at](uint32_t v) {
    std::memcpy(at, &v, 4);
    at += 4;
  };
  put32(kFrameMagic);
  put32(0);  // flags: a plain message, no reply asked for
  // The body length counts the data that the caller sends after the prefix. With a key of 4 bytes
  // and 100 bytes of data, prefix is 42 and the body 42 - 24 + 100 = 118.
  put32(static_cast<uint32_t>(prefix - kFrameHeaderBytes + data_length));
  put32(0);  // descriptors
  const uint64_t message_id = 0;
  std::memcpy(at, &message_id, 8);
  at += 8;
  *at++ = kTagDictionary;
  put32(1);
  put32(static_cast<uint32_t>(key.size()));
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  at += key.size();
  *at++ = kTagData;
  put32(static_cast<uint32_t>(data_length));
  return prefix;
}

XPCProtocolError DecodeFrame(const uint8_t* bytes, size_t length, const int* fds, size_t fd_count, FrameInfo* info,
                             xpc_object_t* message) {
  *message = nullptr;
  // Has to come before the reader exists, whose mask has no room for an unlimited count; that is
  // why the descriptors are closed by hand here.
  if (fd_count > kXPCMaxDescriptorsPerMessage) {
    for (size_t i = 0; i < fd_count; ++i) ::close(fds[i]);
    return XPCProtocolErrorTooManyDescriptors;
  }
  // Built before the header checks so that each return below closes the descriptors. For a record
  // shorter than a header it gets an empty range at the record's end, which keeps the pointer
  // within the buffer.
  Reader reader(bytes + (length < kFrameHeaderBytes ? length : kFrameHeaderBytes),
                length < kFrameHeaderBytes ? 0 : length - kFrameHeaderBytes, fds, fd_count);
  if (length > kXPCMaxMessageBytes) return XPCProtocolErrorOversizeFrame;
  if (length < kFrameHeaderBytes) return XPCProtocolErrorTruncatedFrame;
  uint32_t magic, flags, body, declared_fds;
  std::memcpy(&magic, bytes, 4);
  std::memcpy(&flags, bytes + 4, 4);
  std::memcpy(&body, bytes + 8, 4);
  std::memcpy(&declared_fds, bytes + 12, 4);
  if (magic != kFrameMagic) return XPCProtocolErrorBadMagic;
  // The length is known to be at least a header here, so the subtraction cannot wrap. A body that
  // claims more than arrived counts as truncated, one that claims less as malformed.
  if (body > length - kFrameHeaderBytes) return XPCProtocolErrorTruncatedFrame;
  if (body < length - kFrameHeaderBytes) return XPCProtocolErrorMalformedBody;
  if (declared_fds != fd_count) return XPCProtocolErrorDescriptorMismatch;
  // Leaves three valid values: 0, wants a reply, and is a reply. Both bits together or any unknown
  // bit are refused.
  if ((flags & ~(kFrameWantsReply | kFrameIsReply)) != 0 || flags == (kFrameWantsReply | kFrameIsReply)) {
    return XPCProtocolErrorMalformedBody;
  }
  // An empty body is ruled out first, since there would be no tag byte to read.
  if (body == 0 || bytes[kFrameHeaderBytes] != kTagDictionary) return XPCProtocolErrorMalformedBody;
  // Filled in before the body is decoded, so info can be set even though the call then fails.
  info->flags = flags;
  std::memcpy(&info->message_id, bytes + 16, 8);

  xpc_object_t decoded = nullptr;
  XPCProtocolError error = reader.Value(0, &decoded);
  // Bytes left over after the dictionary make the record invalid, as does a descriptor that no
  // value named.
  if (error == XPCProtocolErrorNone && !reader.AtEnd()) error = XPCProtocolErrorMalformedBody;
  if (error == XPCProtocolErrorNone && !reader.AllClaimed()) error = XPCProtocolErrorDescriptorMismatch;
  if (error != XPCProtocolErrorNone) {
    xpc_release(decoded);  // closes the descriptors its objects took
    return error;
  }
  *message = decoded;
  return XPCProtocolErrorNone;
}

}  // namespace pelkin::xpc
