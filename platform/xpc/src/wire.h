// The wire format: one message per SOCK_SEQPACKET record.
//
//   header  magic 'PXM1', flags, body length, descriptor count (u32 each), message id (u64)
//   body    one dictionary value
//   value   tag (u8) then: bool u8 | int64, uint64, double, date 8 bytes | data, string
//           u32 length + bytes (strings hold no NUL) | uuid 16 bytes | fd, endpoint u32 index
//           into the record's descriptors | array u32 count + values | dictionary u32 count +
//           (u32 key length, key bytes, value) pairs | null
//
// All integers are little-endian. Descriptors travel as SCM_RIGHTS of the same record; each
// one must be referenced by the body exactly once. The decoder trusts nothing: every length
// is checked against what remains, every limit of <xpc/xpc.h> is enforced, and every
// descriptor it was given is either owned by a decoded object or closed when it returns.
#pragma once

#include "object.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelkin::xpc {

inline constexpr uint32_t kFrameMagic = 0x314D5850;       // "PXM1"
inline constexpr uint32_t kRendezvousMagic = 0x56525850;  // "PXRV": a connect request
inline constexpr uint32_t kFrameWantsReply = 1u << 0;
inline constexpr uint32_t kFrameIsReply = 1u << 1;
inline constexpr size_t kFrameHeaderBytes = 24;

struct FrameInfo {
  uint32_t flags = 0;
  uint64_t message_id = 0;
};

// Descriptors collected while encoding (borrowed from the message's objects).
struct FdList {
  int fds[kXPCMaxDescriptorsPerMessage];
  size_t count = 0;
};

enum class EncodeResult { kOk, kTooLarge, kTooManyDescriptors, kTooDeep, kNotEncodable };

// Encodes the dictionary as a whole record into `out` (replacing its contents).
EncodeResult EncodeFrame(xpc_object_t message, const FrameInfo& info, std::vector<uint8_t>& out, FdList& fds);

// The start of a record whose body is a dictionary of one data value: everything EncodeFrame
// writes for that dictionary up to the data's bytes, which follow it on the wire from wherever
// the caller keeps them. Byte for byte the same record, so a receiver cannot tell the two
// apart. Returns its size, or 0 when such a record would break a limit of <xpc/xpc.h>.
inline constexpr size_t kDataFramePrefixMaxBytes = kFrameHeaderBytes + 1 + 4 + 4 + kXPCMaxKeyBytes + 1 + 4;
size_t EncodeDataFramePrefix(std::string_view key, size_t data_length, uint8_t (&out)[kDataFramePrefixMaxBytes]);

// Decodes one record. Takes ownership of the `fd_count` descriptors in `fds` in every case.
// On success *message is a new dictionary (one reference for the caller).
XPCProtocolError DecodeFrame(const uint8_t* bytes, size_t length, const int* fds, size_t fd_count, FrameInfo* info,
                             xpc_object_t* message);

}  // namespace pelkin::xpc
