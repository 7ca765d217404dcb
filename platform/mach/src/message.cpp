// mach_msg over the port table: one packet per message, the header turned round on the way.
#include "port_table.h"

#include <mach/message.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

using namespace pelkin::mach;

namespace {

constexpr mach_msg_size_t kHeaderSize = sizeof(mach_msg_header_t);

// The right a receiver holds for one the sender names; 0 for a name no sender may use.
mach_msg_type_name_t ReceivedRight(mach_msg_type_name_t sent) {
  switch (sent) {
    case MACH_MSG_TYPE_MOVE_SEND:
    case MACH_MSG_TYPE_COPY_SEND:
    case MACH_MSG_TYPE_MAKE_SEND:
      return MACH_MSG_TYPE_PORT_SEND;
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
      return MACH_MSG_TYPE_PORT_SEND_ONCE;
    case MACH_MSG_TYPE_MOVE_RECEIVE:
      return MACH_MSG_TYPE_PORT_RECEIVE;
    default:
      return 0;
  }
}

// Uses up (or makes) the sender's right to the destination.
mach_msg_return_t UseDestinationRight(Port& port, mach_msg_type_name_t right) {
  switch (right) {
    // Nothing to count: the right is made for this one message and used up by it.
    case MACH_MSG_TYPE_MAKE_SEND:
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
      return MACH_MSG_SUCCESS;
    // A copy leaves the count alone and only needs a right to exist; the moves below take one
    // away. With a count of 1, a MOVE_SEND succeeds and a COPY_SEND after it is refused.
    case MACH_MSG_TYPE_COPY_SEND:
      return port.sendRights.load(std::memory_order_acquire) > 0 ? MACH_MSG_SUCCESS : MACH_SEND_INVALID_DEST;
    case MACH_MSG_TYPE_MOVE_SEND:
      return TakeRight(port.sendRights) ? MACH_MSG_SUCCESS : MACH_SEND_INVALID_DEST;
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
      return TakeRight(port.sendOnceRights) ? MACH_MSG_SUCCESS : MACH_SEND_INVALID_DEST;
    default:
      return MACH_SEND_INVALID_HEADER;
  }
}

// Gives the receiver its right to the reply port.
mach_msg_return_t GiveReplyRight(mach_port_name_t name, mach_msg_type_name_t right) {
  if (name == MACH_PORT_NULL) return right == 0 ? MACH_MSG_SUCCESS : MACH_SEND_INVALID_REPLY;
  PortUse port(name);
  if (!port) return MACH_SEND_INVALID_REPLY;
  switch (right) {
    case MACH_MSG_TYPE_MAKE_SEND:
      port->sendRights.fetch_add(1, std::memory_order_acq_rel);
      return MACH_MSG_SUCCESS;
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
      port->sendOnceRights.fetch_add(1, std::memory_order_acq_rel);
      return MACH_MSG_SUCCESS;
    case MACH_MSG_TYPE_COPY_SEND:
      // The sender keeps its right and the receiver gets another, so a count of 1 becomes 2; with
      // 0 there is nothing to copy.
      if (port->sendRights.load(std::memory_order_acquire) == 0) return MACH_SEND_INVALID_REPLY;
      port->sendRights.fetch_add(1, std::memory_order_acq_rel);
      return MACH_MSG_SUCCESS;
    case MACH_MSG_TYPE_MOVE_SEND:
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
      // Both sides count in the same port entry, so the sender's loss and the receiver's gain
      // cancel out.
      return MACH_MSG_SUCCESS;
    default:
      return MACH_SEND_INVALID_REPLY;
  }
}

mach_msg_return_t Send(const mach_msg_header_t* msg, mach_msg_size_t size) {
  if (size < kHeaderSize || size % 4 != 0) return MACH_SEND_MSG_TOO_SMALL;
  if (size > PELKIN_MACH_MSG_SIZE_MAX) return MACH_SEND_TOO_LARGE;
  // The header and descriptors are rewritten in this copy, so the caller's message stays as it
  // was.
  alignas(8) unsigned char packet[PELKIN_MACH_MSG_SIZE_MAX];
  std::memcpy(packet, msg, size);
  auto* header = reinterpret_cast<mach_msg_header_t*>(packet);
  const mach_msg_type_name_t destRight = MACH_MSGH_BITS_REMOTE(msg->msgh_bits);
  const mach_msg_type_name_t replyRight = MACH_MSGH_BITS_LOCAL(msg->msgh_bits);

  if (msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
    if (size < kHeaderSize + sizeof(mach_msg_body_t)) return MACH_SEND_MSG_TOO_SMALL;
    auto* body = reinterpret_cast<mach_msg_body_t*>(packet + kHeaderSize);
    auto* descriptors = reinterpret_cast<mach_msg_port_descriptor_t*>(body + 1);
    // Rounded down to whole descriptors, which keeps the loop inside the message: with room for 1,
    // a count of 2 is refused before either is read.
    const size_t room = (size - kHeaderSize - sizeof(mach_msg_body_t)) / sizeof(mach_msg_port_descriptor_t);
    if (body->msgh_descriptor_count > room) return MACH_SEND_MSG_TOO_SMALL;
    for (natural_t i = 0; i < body->msgh_descriptor_count; ++i) {
      if (descriptors[i].type != MACH_MSG_PORT_DESCRIPTOR) return MACH_SEND_INVALID_TYPE;
      mach_msg_type_name_t received = ReceivedRight(descriptors[i].disposition);
      if (received == 0) return MACH_SEND_INVALID_RIGHT;
      descriptors[i].disposition = received & 0xFF;
    }
  }

  // Rights change hands from here on, so the descriptors were checked first: a malformed one costs
  // the sender no right. This use keeps sendFd open until the send below is done.
  PortUse dest(msg->msgh_remote_port);
  if (!dest) return MACH_SEND_INVALID_DEST;
  if (mach_msg_return_t r = UseDestinationRight(*dest.operator->(), destRight); r != MACH_MSG_SUCCESS) {
    return r;
  }
  if (mach_msg_return_t r = GiveReplyRight(msg->msgh_local_port, replyRight); r != MACH_MSG_SUCCESS) {
    return r;
  }
  // For the receiver, the remote side is where to reply. A request sent with COPY_SEND to its
  // destination and MAKE_SEND_ONCE for its reply port arrives with PORT_SEND_ONCE as the remote
  // right and PORT_SEND as the local one. DestroyQueuedMessages relies on this layout.
  header->msgh_bits =
      (msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) | MACH_MSGH_BITS(ReceivedRight(replyRight), ReceivedRight(destRight));
  header->msgh_size = size;
  header->msgh_remote_port = msg->msgh_local_port;
  header->msgh_local_port = msg->msgh_remote_port;
  header->msgh_voucher_port = 0;
  ssize_t sent;
  do {
    // MSG_DONTWAIT makes a full queue an error instead of a wait, and MSG_NOSIGNAL does the same
    // for a closed peer instead of raising SIGPIPE.
    sent = send(dest->sendFd, packet, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(size)) return MACH_MSG_SUCCESS;
  if (sent < 0 && (errno == EAGAIN || errno == ENOBUFS)) return MACH_SEND_NO_BUFFER;
  return MACH_SEND_INVALID_DEST;  // the port died meanwhile
}

mach_msg_return_t Receive(mach_msg_header_t* msg, mach_msg_size_t size, mach_port_name_t name, bool interruptible,
                          int timeoutMs) {
  if (size < kHeaderSize) return MACH_RCV_TOO_LARGE;
  PortUse port(name);
  if (!port) return MACH_RCV_INVALID_NAME;
  // ReportFault reads this to avoid sending the serving thread its own fault, so it is set before
  // the wait, not once a message has come.
  port->receiver.store(CurrentThreadId(), std::memory_order_release);
  for (;;) {
    pollfd ready{port->receiveFd, POLLIN, 0};
    int polled = poll(&ready, 1, timeoutMs);
    if (polled < 0) {
      if (errno == EINTR && interruptible) return MACH_RCV_INTERRUPTED;
      if (errno == EINTR) continue;
      return MACH_RCV_INVALID_NAME;
    }
    if (polled == 0) return MACH_RCV_TIMED_OUT;
    // MSG_TRUNC returns the packet's full length even when it did not fit: 100 bytes read into 64
    // give 100 and end as MACH_RCV_TOO_LARGE, with the packet already off the queue. MSG_DONTWAIT
    // keeps the call from blocking past the timeout when another receiver took the message after
    // poll.
    ssize_t got = recv(port->receiveFd, msg, size, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && errno == EAGAIN) continue;  // taken by the destroyer of a dying port
    if (got < 0 && errno == EINTR) {
      if (interruptible) return MACH_RCV_INTERRUPTED;
      continue;
    }
    // Senders write at least a header, so 0 means the end of the stream left by DestroyPort's
    // shutdown.
    if (got <= 0) return MACH_RCV_PORT_DIED;
    if (static_cast<size_t>(got) > size) return MACH_RCV_TOO_LARGE;
    return MACH_MSG_SUCCESS;
  }
}

}  // namespace

extern "C" mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                                      mach_msg_size_t rcv_size, mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                                      mach_port_name_t notify) {
  if (msg == nullptr || notify != MACH_PORT_NULL) return MACH_SEND_INVALID_HEADER;
  int saved = errno;
  mach_msg_return_t result = MACH_MSG_SUCCESS;
  if (option & MACH_SEND_MSG) result = Send(msg, send_size);
  // A failed send skips the receive; otherwise a combined call could wait for the answer to a
  // request that never left.
  if (result == MACH_MSG_SUCCESS && (option & MACH_RCV_MSG)) {
    int timeoutMs = -1;
    // poll takes a signed number and treats a negative one as no limit, so 3000000000 ms is cut to
    // 2147483647 instead of turning negative.
    if (option & MACH_RCV_TIMEOUT) timeoutMs = timeout > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeout);
    result = Receive(msg, rcv_size, rcv_name, (option & MACH_RCV_INTERRUPT) != 0, timeoutMs);
  }
  errno = saved;
  return result;
}
