// Connections: sending. A record goes to the kernel on the sender's thread when nothing
// waits ahead of it, and into the outgoing queue (a copy) otherwise; the I/O loop flushes the
// queue when the socket has room again.
#include "connection.h"

#include "io_loop.h"
#include "socket_io.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace pelkin::xpc {

namespace {

// Queued records a sender hands to the kernel on its way, at most, before its own.
constexpr size_t kQueuedPerSend = 16;

std::vector<uint8_t>& EncodeBuffer() {
  thread_local std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b;
    b.reserve(kXPCMaxMessageBytes + 64);
    return b;
  }();
  return buffer;
}

}  // namespace

// With the connection's lock held, so that the item stays where it is.
bool XPCConnection::TrySendQueuedLocked(int s, const OutgoingQueue::Item& item, int* error) {
  mu_.AssertHeld();
  FdList fds;
  fds.count = item.fds.size();
  if (fds.count > 0) std::memcpy(fds.fds, item.fds.data(), sizeof(int) * fds.count);
  iovec piece{const_cast<char*>(item.data), item.size};
  return SendRecord(s, &piece, 1, fds, error);
}

void XPCConnection::DropFrameLocked(uint64_t reply_id, xpc_object_t error) {
  mu_.AssertHeld();
  ++dropped_;
  if (reply_id == 0) return;
  auto it = pending_.find(reply_id);
  if (it == pending_.end()) return;
  DeliverReply(it->second, error);
  pending_.erase(it);
}

void XPCConnection::QueueCopyLocked(const iovec* pieces, size_t count, size_t length, const FdList& fds,
                                    uint64_t reply_id) {
  mu_.AssertHeld();
  FitSendBufferLocked(length);
  // Every queued descriptor is a duplicate of ours: a peer that never reads would otherwise
  // make us hold as many as it likes within the byte cap.
  if (queued_bytes_ + length > kXPCOutgoingQueueCapBytes ||
      outq_.descriptors() + fds.count > kXPCOutgoingQueueCapDescriptors) {
    DropFrameLocked(reply_id, XPC_ERROR_CONNECTION_INTERRUPTED);
    return;
  }
  // A frame whose descriptors cannot all be duplicated (out of descriptors) would reach the
  // peer as a descriptor mismatch and cost the connection: drop it instead, as a full queue.
  int copies[kXPCMaxDescriptorsPerMessage];
  size_t made = 0;
  for (; made < fds.count; ++made) {
    copies[made] = fcntl(fds.fds[made], F_DUPFD_CLOEXEC, 0);
    if (copies[made] < 0) break;
  }
  if (made < fds.count) {
    CloseAll(copies, made);
    DropFrameLocked(reply_id, XPC_ERROR_CONNECTION_INTERRUPTED);
    return;
  }
  OutgoingQueue::Item& item = outq_.PushFrame(pieces, count, length);
  item.reply_id = reply_id;
  for (size_t i = 0; i < made; ++i) outq_.AttachDescriptor(item, copies[i]);
  queued_bytes_ += length;
  WantWriteRoomLocked(true);
}

void XPCConnection::WantWriteRoomLocked(bool want) {
  mu_.AssertHeld();
  if (want == write_interest_ || fd < 0 || state_ != LinkState::kConnected) return;
  IoLoop::Get().SetWriteInterest(this, fd, want);
  write_interest_ = want;
}

void XPCConnection::Send(xpc_object_t message, dispatch_queue_t reply_queue, xpc_handler_t* reply_handler) {
  auto* dict = As<XPCDictionary>(message, XPC_TYPE_DICTIONARY);
  if (dict == nullptr) return;
  FrameInfo info;
  std::vector<uint8_t>& frame = EncodeBuffer();
  FdList fds;

  std::lock_guard<OwnedMutex> lock(mu_);
  if (kind == ConnectionKind::kServiceListener || kind == ConnectionKind::kAnonymousListener) return;
  uint64_t reply_id = 0;
  if (dict->is_reply) {
    info.flags = kFrameIsReply;
    info.message_id = dict->message_id;
  } else if (reply_handler != nullptr) {
    reply_id = next_message_id_++;
    info.flags = kFrameWantsReply;
    info.message_id = reply_id;
  }
  if (reply_id != 0) {
    PendingReply pending{std::move(*reply_handler), reply_queue};
    if (reply_queue != nullptr) dispatch_retain(reply_queue);
    if (state_ == LinkState::kInvalid) {
      DeliverReply(pending, XPC_ERROR_CONNECTION_INVALID);
      return;
    }
    pending_.emplace(reply_id, std::move(pending));
  }
  if (state_ == LinkState::kInvalid) {
    ++dropped_;
    return;
  }
  if (EncodeFrame(message, info, frame, fds) != EncodeResult::kOk) {
    // A message that no peer could accept is refused here, not sent to break the link.
    DropFrameLocked(reply_id, XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  iovec piece{frame.data(), frame.size()};
  SendFrameLocked(&piece, 1, frame.size(), fds, reply_id);
}

void XPCConnection::SendData(const char* key, const void* bytes, size_t length) {
  uint8_t prefix[kDataFramePrefixMaxBytes];
  const size_t prefix_size =
      key != nullptr && (bytes != nullptr || length == 0) ? EncodeDataFramePrefix(key, length, prefix) : 0;
  std::lock_guard<OwnedMutex> lock(mu_);
  if (IsListener(kind)) return;
  if (state_ == LinkState::kInvalid || prefix_size == 0) {
    ++dropped_;
    return;
  }
  const iovec pieces[2] = {{prefix, prefix_size}, {const_cast<void*>(bytes), length}};
  SendFrameLocked(pieces, length != 0 ? 2 : 1, prefix_size + length, FdList{}, 0);
}

void XPCConnection::SendFrameLocked(const iovec* pieces, size_t count, size_t length, const FdList& fds,
                                    uint64_t reply_id) {
  mu_.AssertHeld();
  FitSendBufferLocked(length);
  // What waits goes first: the caller hands over what the socket takes now rather than leave
  // it all to the loop, which only hears of free room once most of the buffer has drained.
  if (state_ == LinkState::kConnected && !outq_.empty() && !flushing_) SendQueuedLocked();
  // Straight to the kernel only when nothing waits and the loop has no record in flight,
  // so that this one cannot overtake an earlier one.
  if (state_ == LinkState::kConnected && outq_.empty() && !flushing_) {
    int error = 0;
    if (SendRecord(fd, pieces, count, fds, &error)) return;
    bool peer_gone = error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS;
    if (peer_gone && kind != ConnectionKind::kServiceClient) {
      // The loop is about to see the hang-up and invalidate; this message has nowhere to go.
      DropFrameLocked(reply_id, XPC_ERROR_CONNECTION_INVALID);
      return;
    }
  }
  QueueCopyLocked(pieces, count, length, fds, reply_id);
  if (kind == ConnectionKind::kServiceClient && activated_ &&
      (state_ == LinkState::kIdle || state_ == LinkState::kInterrupted)) {
    RequestConnectLocked();
  }
}

void XPCConnection::SendBarrier(dispatch_block_t barrier) {
  std::lock_guard<OwnedMutex> lock(mu_);
  if (outq_.empty() && !flushing_) {
    DispatchOnQueue(queue, std::move(barrier));
    return;
  }
  if (outq_.barriers() >= kXPCOutgoingQueueCapBarriers && state_ != LinkState::kInvalid) {
    // Barriers cannot be dropped like messages, and cost memory outside the byte cap: a peer
    // that lets this many pile up is cut off. The invalidation runs the queued ones.
    InvalidateLocked(XPCProtocolErrorPeerNotReading);
    if (outq_.empty() && !flushing_) {
      DispatchOnQueue(queue, std::move(barrier));
      return;
    }
  }
  outq_.PushBarrier(std::move(barrier));
}

void XPCConnection::SendQueuedLocked() {
  mu_.AssertHeld();
  // Under mu_ the socket stays open: it is closed on the loop thread after CloseSocketLocked.
  // A caller sends a bounded share; if it stops with room left in the socket, no edge would
  // wake the loop for the rest, so the loop is asked to carry on.
  for (size_t sent = 0; !outq_.empty() && fd >= 0; ++sent) {
    if (sent == kQueuedPerSend) {
      xpc_retain(this);
      IoLoop::Get().Post([this] {
        std::unique_lock<OwnedMutex> lock(mu_);
        if (fd >= 0 && !flushing_) FlushQueue(lock);
        lock.unlock();
        xpc_release(this);
      });
      return;
    }
    OutgoingQueue::Item& item = outq_.front();
    if (item.barrier) {
      DispatchOnQueue(queue, std::move(item.barrier));
      outq_.PopFront();
      continue;
    }
    int error = 0;
    if (!TrySendQueuedLocked(fd, item, &error)) return;
    CloseAll(item.fds.data(), item.fds.size());
    queued_bytes_ -= item.size;
    outq_.PopFront();
  }
}

void XPCConnection::FlushQueue(std::unique_lock<OwnedMutex>& lock) {
  XPC_ASSERT_ON_LOOP_THREAD();
  // The front record is sent with the lock released, so that senders only ever wait for the
  // lock, never for the kernel. The socket cannot close meanwhile: it is closed only on this
  // thread. `flushing_` keeps direct sends and barriers behind the record in flight, and the
  // record in the queue: only this thread takes the front while it is set.
  flushing_ = true;
  while (!outq_.empty() && state_ == LinkState::kConnected && fd >= 0) {
    if (outq_.front().barrier) {
      DispatchOnQueue(queue, std::move(outq_.front().barrier));
      outq_.PopFront();
      continue;
    }
    // Taken out of the item first: a sender may move the items while the lock is released.
    const OutgoingQueue::Item& item = outq_.front();
    const size_t size = item.size;
    iovec piece{const_cast<char*>(item.data), size};
    FdList fds;
    fds.count = item.fds.size();
    if (fds.count > 0) std::memcpy(fds.fds, item.fds.data(), sizeof(int) * fds.count);
    int s = fd;
    lock.unlock();
    int error = 0;
    bool sent = SendRecord(s, &piece, 1, fds, &error);
    lock.lock();
    // Senders may have grown the queue meanwhile: the front is found again.
    OutgoingQueue::Item& front = outq_.front();
    if (state_ == LinkState::kInvalid) {
      // Invalidated meanwhile: the rest of the queue and its byte count are gone already.
      CloseAll(front.fds.data(), front.fds.size());
      if (!sent) ++dropped_;
      outq_.PopFront();
      break;
    }
    if (!sent) break;  // writable again later, or hang-up
    CloseAll(front.fds.data(), front.fds.size());
    queued_bytes_ -= size;
    outq_.PopFront();
  }
  flushing_ = false;
  // Barriers that were left behind the last record may go now.
  while (!outq_.empty() && outq_.front().barrier) {
    DispatchOnQueue(queue, std::move(outq_.front().barrier));
    outq_.PopFront();
  }
}

}  // namespace pelkin::xpc
