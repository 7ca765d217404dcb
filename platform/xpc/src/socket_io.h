// The socket operations of the transport, one function each, used by every path that reaches
// the kernel: sending and receiving one record with its descriptors, the peer's identity, and
// the rendezvous through which a holder of an endpoint asks its listener for a connection.
//
// Nothing here keeps state or takes a lock; callers own the descriptors they pass and decide
// which thread may use them (see connection.h). Every descriptor received is either handed to
// the caller or closed before the function returns.
#pragma once

#include "wire.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelkin::xpc {

void CloseAll(const int* fds, size_t count);

// One record gathered from `count` pieces, in one non-blocking sendmsg(); false with *error
// set (EAGAIN when the socket has no room).
bool SendRecord(int s, const iovec* pieces, size_t count, const FdList& fds, int* error);

// One record read without waiting into `buffer`. Room is kept for one descriptor more than a
// record may carry, so that too many is seen as such.
inline constexpr size_t kReceiveDescriptorRoom = kXPCMaxDescriptorsPerMessage + 1;
struct ReceivedRecord {
  enum class Outcome { kRecord, kEmpty, kInterrupted, kHangup, kViolation };
  Outcome outcome = Outcome::kEmpty;
  size_t length = 0;
  int fds[kReceiveDescriptorRoom];  // owned by the caller when the outcome is kRecord
  size_t fd_count = 0;
  XPCProtocolError violation = XPCProtocolErrorNone;  // for kViolation; its descriptors are closed
};
// Up to `count` records (at most kReceiveBatch) read without waiting in one call, the i-th into
// buffers[i], each of `capacity` bytes. Fills out[0..n) and returns n >= 1: records first, then
// at most one other outcome, which ends the list (kEmpty when the socket had no more). When all
// `count` outcomes are records, more may be waiting.
inline constexpr size_t kReceiveBatch = 4;
size_t ReceiveRecords(int s, uint8_t* const* buffers, size_t capacity, ReceivedRecord* out, size_t count);

// Who the peer of a connected socket is, as the kernel vouches for it.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  int pidfd = -1;             // owned by the caller; -1 when none could be had
  std::vector<gid_t> groups;  // supplementary groups, at most kXPCMaxPeerGroups
  size_t group_total = 0;     // how many the peer had
};
PeerIdentity ReadPeerIdentity(int s);

// Asks the listener behind a rendezvous socket for a connection: a fresh socket pair, whose
// far end goes through the rendezvous. The near end in *connected, or -1 with *error set
// (EAGAIN: the listener is alive but not reading for now).
bool RequestRendezvous(int rendezvous, int* connected, int* error);

// Takes one request from a listener's rendezvous socket.
struct RendezvousRequest {
  enum class Outcome { kPeer, kRefused, kEmpty, kInterrupted };
  Outcome outcome = Outcome::kEmpty;
  int peer_fd = -1;                      // for kPeer: a non-blocking SOCK_SEQPACKET socket, owned by the caller
  bool refused_for_descriptors = false;  // for kRefused: the kernel dropped its descriptor for want of room
};
RendezvousRequest ReceiveRendezvousRequest(int rendezvous);

}  // namespace pelkin::xpc
