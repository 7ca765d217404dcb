#include "socket_io.h"

#include "peer_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelkin::xpc {

namespace {

// Takes the descriptors a received record carries into fds (at most `capacity`; the excess
// is closed at once). Ancillary data of any other kind sets *foreign.
size_t TakeDescriptors(msghdr& msg, int* fds, size_t capacity, bool* foreign) {
  size_t taken = 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
      if (foreign != nullptr) *foreign = true;
      continue;
    }
    const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int received;
      std::memcpy(&received, CMSG_DATA(cm) + k * sizeof(int), sizeof(int));
      if (taken < capacity) {
        fds[taken++] = received;
      } else {
        ::close(received);
      }
    }
  }
  return taken;
}

}  // namespace

void CloseAll(const int* fds, size_t count) {
  for (size_t i = 0; i < count; ++i) ::close(fds[i]);
}

bool SendRecord(int s, const iovec* pieces, size_t count, const FdList& fds, int* error) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(pieces);
  msg.msg_iovlen = count;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kXPCMaxDescriptorsPerMessage)];
  if (fds.count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.count);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.count);
    std::memcpy(CMSG_DATA(cm), fds.fds, sizeof(int) * fds.count);
  }
  for (;;) {
    if (sendmsg(s, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) break;
  }
  *error = errno;
  return false;
}

namespace {

ReceivedRecord::Outcome OutcomeOfError(int error) {
  if (error == EINTR) return ReceivedRecord::Outcome::kInterrupted;
  if (error == EAGAIN || error == EWOULDBLOCK) return ReceivedRecord::Outcome::kEmpty;
  return ReceivedRecord::Outcome::kHangup;
}

// What one received record is: the record, the end of the stream, or a violation (whose
// descriptors are closed here).
ReceivedRecord Classify(msghdr& msg, size_t length) {
  ReceivedRecord r;
  bool foreign_control = false;
  r.fd_count = TakeDescriptors(msg, r.fds, kReceiveDescriptorRoom, &foreign_control);
  if (length == 0 && r.fd_count == 0 && !(msg.msg_flags & MSG_CTRUNC)) {
    r.outcome = ReceivedRecord::Outcome::kHangup;  // end of stream
    return r;
  }
  if (msg.msg_flags & MSG_CTRUNC) {
    r.violation = r.fd_count > 0 ? XPCProtocolErrorTooManyDescriptors : XPCProtocolErrorUnexpectedAncillary;
  } else if (foreign_control) {
    r.violation = XPCProtocolErrorUnexpectedAncillary;
  } else if (msg.msg_flags & MSG_TRUNC) {
    r.violation = XPCProtocolErrorOversizeFrame;
  }
  if (r.violation != XPCProtocolErrorNone) {
    CloseAll(r.fds, r.fd_count);
    r.fd_count = 0;
    r.outcome = ReceivedRecord::Outcome::kViolation;
    return r;
  }
  r.outcome = ReceivedRecord::Outcome::kRecord;
  r.length = length;
  return r;
}

}  // namespace

size_t ReceiveRecords(int s, uint8_t* const* buffers, size_t capacity, ReceivedRecord* out, size_t count) {
  count = std::clamp<size_t>(count, 1, kReceiveBatch);
  iovec iov[kReceiveBatch];
  alignas(cmsghdr) char control[kReceiveBatch][CMSG_SPACE(sizeof(int) * kReceiveDescriptorRoom)];
  mmsghdr msgs[kReceiveBatch]{};
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {buffers[i], capacity};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  // One call for several records, and no further call to learn that the socket is empty:
  // fewer records than asked for means it was.
  int n = recvmmsg(s, msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
  if (n < 0) {
    out[0] = ReceivedRecord{};
    out[0].outcome = OutcomeOfError(errno);
    return 1;
  }
  size_t filled = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    out[filled++] = Classify(msgs[i].msg_hdr, msgs[i].msg_len);
    if (out[filled - 1].outcome == ReceivedRecord::Outcome::kRecord) continue;
    // The list ends here; what came after it is not looked at.
    for (size_t k = i + 1; k < static_cast<size_t>(n); ++k) {
      int fds[kReceiveDescriptorRoom];
      CloseAll(fds, TakeDescriptors(msgs[k].msg_hdr, fds, kReceiveDescriptorRoom, nullptr));
    }
    return filled;
  }
  if (filled < count) {
    out[filled] = ReceivedRecord{};
    out[filled++].outcome = ReceivedRecord::Outcome::kEmpty;
  }
  return filled;
}

PeerIdentity ReadPeerIdentity(int s) {
  PeerIdentity peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
  }
  peer.pidfd = OpenPeerPidfd(s, peer.pid);
  // The supplementary groups the peer had when it connected. A peer with more than we keep
  // gets none recorded beyond the first ones (ERANGE gives the full size; take what fits).
  gid_t groups[kXPCMaxPeerGroups];
  len = sizeof groups;
  int got = getsockopt(s, SOL_SOCKET, SO_PEERGROUPS, groups, &len);
  if (got == 0 || errno == ERANGE) {
    size_t total = len / sizeof(gid_t);
    peer.group_total = total;
    peer.groups.assign(groups, groups + (got == 0 ? std::min(total, kXPCMaxPeerGroups) : 0));
  }
  return peer;
}

bool RequestRendezvous(int rendezvous, int* connected, int* error) {
  *connected = -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    *error = errno;
    return false;
  }
  uint32_t request[2] = {kRendezvousMagic, 0};
  iovec iov{request, sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &pair[1], sizeof(int));
  ssize_t sent = sendmsg(rendezvous, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  const int send_error = errno;
  ::close(pair[1]);
  if (sent < 0) {
    ::close(pair[0]);
    *error = send_error;
    return false;
  }
  *connected = pair[0];
  return true;
}

RendezvousRequest ReceiveRendezvousRequest(int rendezvous) {
  RendezvousRequest r;
  uint32_t request[2] = {};
  iovec iov{request, sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(rendezvous, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    // EAGAIN; the listener keeps its own end, so this never ends by hang-up.
    r.outcome = errno == EINTR ? RendezvousRequest::Outcome::kInterrupted : RendezvousRequest::Outcome::kEmpty;
    return r;
  }
  int fds[4];
  const size_t fd_count = TakeDescriptors(msg, fds, 4, nullptr);
  // A holder of the endpoint that sends anything but a well-formed request is ignored; the
  // listener itself stays up for the others.
  bool valid = n == static_cast<ssize_t>(sizeof request) && request[0] == kRendezvousMagic && fd_count == 1 &&
               !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
  int socket_type = 0;
  socklen_t len = sizeof socket_type;
  if (valid && (getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &socket_type, &len) != 0 || socket_type != SOCK_SEQPACKET)) {
    valid = false;
  }
  if (!valid) {
    // A request whose descriptor the kernel dropped, as we had no room for it, is consumed
    // all the same: the asker sees its socket end, and the rendezvous moves on.
    r.refused_for_descriptors =
        fd_count == 0 && (msg.msg_flags & MSG_CTRUNC) && n == static_cast<ssize_t>(sizeof request);
    CloseAll(fds, fd_count);
    r.outcome = RendezvousRequest::Outcome::kRefused;
    return r;
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  r.outcome = RendezvousRequest::Outcome::kPeer;
  r.peer_fd = fds[0];
  return r;
}

}  // namespace pelkin::xpc
