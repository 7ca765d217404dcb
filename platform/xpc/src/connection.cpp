// Connections: creation, activation, sending, receiving, replies, barriers and teardown.
#include "connection.h"
#include "peer_process.h"

#include "descriptor_reserve.h"
#include "io_loop.h"
#include "service_directory.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>


namespace xpc_internal {

namespace {

thread_local XPCConnection* tDelivering = nullptr;

// Marks the connection whose handler runs on this thread, for error objects that name it.
class DeliveryScope {
public:
  explicit DeliveryScope(XPCConnection* c) : previous_(tDelivering) { tDelivering = c; }
  ~DeliveryScope() { tDelivering = previous_; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
  XPCConnection* previous_;
};

constexpr size_t kReadBatch = 128;
// Queued records a sender hands to the kernel on its way, at most, before its own.
constexpr size_t kQueuedPerSend = 16;
constexpr unsigned kRetryFirstMs = 10;
constexpr unsigned kRetryMaxMs = 250;
// A listener that could neither accept nor refuse (see descriptor_reserve.h) tries again after.
constexpr unsigned kAcceptRetryMs = 20;

bool IsListener(ConnectionKind kind) {
  return kind == ConnectionKind::kServiceListener || kind == ConnectionKind::kAnonymousListener;
}

IncomingBacklog::Caps BacklogCaps(ConnectionKind kind) {
  if (IsListener(kind)) return {kXPCListenerBacklogCapPeers, SIZE_MAX, SIZE_MAX};
  return {kXPCIncomingBacklogCapMessages, kXPCIncomingBacklogCapBytes, kXPCIncomingBacklogCapDescriptors};
}

std::vector<uint8_t>& EncodeBuffer() {
  thread_local std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b;
    b.reserve(kXPCMaxMessageBytes + 64);
    return b;
  }();
  return buffer;
}

void ReadPeerIdentity(XPCConnection* c, int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    c->pid = cred.pid;
    c->uid = cred.uid;
    c->gid = cred.gid;
  }
  int pidfd = OpenPeerPidfd(fd, c->pid);
  if (pidfd >= 0) c->pidfd = pidfd;
  // The supplementary groups the peer had when it connected. A peer with more than we keep
  // gets none recorded beyond the first ones (ERANGE gives the full size; take what fits).
  gid_t groups[kXPCMaxPeerGroups];
  len = sizeof groups;
  int got = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len);
  if (got == 0 || errno == ERANGE) {
    size_t total = len / sizeof(gid_t);
    c->peer_group_total = total;
    c->peer_groups.assign(groups, groups + (got == 0 ? std::min(total, kXPCMaxPeerGroups) : 0));
  }
}

void CloseAll(const int* fds, size_t count) {
  for (size_t i = 0; i < count; ++i) ::close(fds[i]);
}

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

xpc_connection_t CurrentDeliveryConnection() { return tDelivering; }

XPCConnection::XPCConnection(ConnectionKind k, std::string n)
    : xpc_object_s(XPC_TYPE_CONNECTION), kind(k), name(std::move(n)), incoming_(BacklogCaps(k)) {
  queue = dispatch_queue_create(name.empty() ? "xpc.connection" : name.c_str(), DISPATCH_QUEUE_SERIAL);
  // Events wait until the first resume, as the connection starts suspended.
  dispatch_suspend(queue);
}

XPCConnection::~XPCConnection() {
  for (auto& [id, pending] : pending_) {
    // Never activated and dropped by its owner: each reply handler still runs exactly once.
    auto handler = std::make_shared<xpc_handler_t>(std::move(pending.handler));
    dispatch_queue_t target = pending.queue != nullptr ? pending.queue : dispatch_get_global_queue(0, 0);
    dispatch_async(target, [handler] { (*handler)(XPC_ERROR_CONNECTION_INVALID); });
    if (pending.queue != nullptr) dispatch_release(pending.queue);
  }
  outq_.ForEach([](OutgoingQueue::Item& item) { CloseAll(item.fds.data(), item.fds.size()); });
  for (const ReadEvent& event : read_batch_) xpc_release(event.message);
  if (fd >= 0) ::close(fd);
  if (rendezvous_keep >= 0) ::close(rendezvous_keep);
  if (endpoint_fd >= 0) ::close(endpoint_fd);
  if (pidfd >= 0) ::close(pidfd);
  if (suspend_count_ > 0) dispatch_resume(queue);
  dispatch_release(queue);
}

// ---- Handler, suspension, activation -----------------------------------------------------

void XPCConnection::SetEventHandler(xpc_handler_t handler) {
  auto shared = std::make_shared<const xpc_handler_t>(std::move(handler));
  std::lock_guard<std::mutex> lock(handler_mu_);
  handler_.swap(shared);
  // The old handler (and what it holds) goes when `shared` does, outside the lock.
}

std::shared_ptr<const xpc_handler_t> XPCConnection::CurrentHandler() {
  std::lock_guard<std::mutex> lock(handler_mu_);
  return handler_;
}

void XPCConnection::Suspend() {
  std::lock_guard<std::mutex> lock(mu_);
  if (suspend_count_++ == 0) {
    dispatch_suspend(queue);
    read_paused_ = true;
  }
}

void XPCConnection::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (suspend_count_ == 0) return;  // unbalanced: ignored
  if (--suspend_count_ > 0) return;
  dispatch_resume(queue);
  read_paused_ = false;
  if (!activated_) {
    activated_ = true;
    ActivateLocked();
  } else if (state_ == LinkState::kConnected) {
    // Records may have arrived while paused; no new edge will announce them.
    xpc_retain(this);
    IoLoop::Get().Post([this] {
      IoLoop::Get().MarkReadable(this);
      xpc_release(this);
    });
  }
}

void XPCConnection::ActivateLocked() {
  if (canceled_) return;
  xpc_retain(this);  // the loop's reference, given back when the connection becomes invalid
  switch (kind) {
    case ConnectionKind::kServiceClient:
      state_ = LinkState::kIdle;
      if (!outq_.empty()) RequestConnectLocked();
      break;
    case ConnectionKind::kEndpointClient:
      RequestConnectLocked();
      break;
    case ConnectionKind::kServiceListener:
    case ConnectionKind::kAnonymousListener:
    case ConnectionKind::kPeer:
      state_ = LinkState::kConnected;
      IoLoop::Get().Post([this, s = fd] { IoLoop::Get().Register(this, s); });
      break;
  }
}

void XPCConnection::RequestConnectLocked() {
  if (state_ == LinkState::kWaiting || state_ == LinkState::kConnected || state_ == LinkState::kInvalid) return;
  state_ = LinkState::kWaiting;
  retry_delay_ms_ = 0;
  xpc_retain(this);
  IoLoop::Get().Post([this] {
    ConnectNow();
    xpc_release(this);
  });
}

void XPCConnection::OnTimer() {
  if (IsListener(kind)) {
    accept_retry_pending_ = false;
    OnReady(EPOLLIN);
    return;
  }
  ConnectNow();
}

void XPCConnection::RetryAcceptLater() {
  if (accept_retry_pending_) return;
  accept_retry_pending_ = true;
  IoLoop::Get().ScheduleTimer(this, kAcceptRetryMs);
}

void XPCConnection::ConnectNow() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != LinkState::kWaiting) return;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    InvalidateLocked(XPCProtocolErrorNone);
    return;
  }
  if (kind == ConnectionKind::kEndpointClient) {
    // Ask the listener through the rendezvous socket, handing it our peer's end.
    int pair[2];
    ::close(s);
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
      InvalidateLocked(XPCProtocolErrorNone);
      return;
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
    ssize_t sent = sendmsg(endpoint_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int send_error = errno;
    ::close(pair[1]);
    if (sent < 0 && (send_error == EAGAIN || send_error == EWOULDBLOCK)) {
      // The listener is alive but has stopped reading its rendezvous for now (its handler is
      // behind): ask again later, as a client of a service that is not up yet does.
      ::close(pair[0]);
      retry_delay_ms_ = retry_delay_ms_ == 0 ? kRetryFirstMs : std::min(retry_delay_ms_ * 2, kRetryMaxMs);
      IoLoop::Get().ScheduleTimer(this, retry_delay_ms_);
      return;
    }
    if (sent < 0) {
      // The listener is gone (or will never read again): this endpoint leads nowhere.
      ::close(pair[0]);
      InvalidateLocked(XPCProtocolErrorNone);
      return;
    }
    s = pair[0];
  } else {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      // Not up yet: messages wait in the queue while we try again.
      retry_delay_ms_ = retry_delay_ms_ == 0 ? kRetryFirstMs : std::min(retry_delay_ms_ * 2, kRetryMaxMs);
      IoLoop::Get().ScheduleTimer(this, retry_delay_ms_);
      return;
    }
  }
  fd = s;
  write_interest_ = true;  // as every new registration
  ReadPeerIdentity(this, fd);
  state_ = LinkState::kConnected;
  retry_delay_ms_ = 0;
  lock.unlock();
  // Registration reports the socket writable at once, which flushes what waited.
  IoLoop::Get().Register(this, s);
}

// ---- Events ------------------------------------------------------------------------------

void XPCConnection::DispatchOnQueue(dispatch_queue_t target, dispatch_block_t block) {
  // Whatever goes to the connection's own queue goes behind the messages already read.
  if (target == queue) FlushReadBatchLocked();
  dispatch_async(target, std::move(block));
}

void XPCConnection::FlushReadBatchLocked() {
  if (read_batch_.empty()) return;
  auto* events = new std::vector<ReadEvent>(std::move(read_batch_));
  read_batch_.clear();
  xpc_retain(this);
  dispatch_async(queue, [this, events] {
    for (const ReadEvent& event : *events) {
      // Looked up for each message: a handler may replace itself (or cancel) on the way.
      std::shared_ptr<const xpc_handler_t> handler = CurrentHandler();
      if (handler && *handler) {
        DeliveryScope scope(this);
        (*handler)(event.message);
      }
      xpc_release(event.message);
      DoneWithIncoming(event.bytes, event.descriptors);
    }
    delete events;
    xpc_release(this);
  });
}

void XPCConnection::EnqueueEventLocked(xpc_object_t event) {
  // Takes over the caller's reference to the event.
  FlushReadBatchLocked();
  xpc_retain(this);
  dispatch_async(queue, [this, event] {
    std::shared_ptr<const xpc_handler_t> handler = CurrentHandler();
    if (handler && *handler) {
      DeliveryScope scope(this);
      (*handler)(event);
    }
    xpc_release(event);
    xpc_release(this);
  });
}

void XPCConnection::EnqueuePeerLocked(XPCConnection* peer) {
  // Takes over the caller's reference to the peer.
  FlushReadBatchLocked();
  incoming_.Add(0, 0);
  xpc_retain(this);
  dispatch_async(queue, [this, peer] {
    std::shared_ptr<const xpc_handler_t> handler = CurrentHandler();
    if (handler && *handler) {
      DeliveryScope scope(this);
      (*handler)(peer);
    }
    xpc_release(peer);
    DoneWithIncoming(0, 0);
    xpc_release(this);
  });
}

void XPCConnection::DoneWithIncoming(size_t bytes, size_t descriptors) {
  if (!incoming_.Remove(bytes, descriptors)) return;
  // The reader stopped at a cap. Records that came meanwhile raise no new edge, so the loop
  // is asked to read at once.
  xpc_retain(this);
  IoLoop::Get().Post([this] {
    IoLoop::Get().MarkReadable(this);
    xpc_release(this);
  });
}

void XPCConnection::DeliverReply(PendingReply& pending, xpc_object_t reply) {
  auto handler = std::make_shared<xpc_handler_t>(std::move(pending.handler));
  dispatch_queue_t target = pending.queue != nullptr ? pending.queue : queue;
  if (target == queue) FlushReadBatchLocked();
  xpc_retain(this);
  dispatch_async(target, [this, handler, reply] {
    {
      DeliveryScope scope(this);
      if (*handler) (*handler)(reply);
    }
    xpc_release(reply);
    xpc_release(this);
  });
  if (pending.queue != nullptr) dispatch_release(pending.queue);
}

void XPCConnection::FailRepliesLocked(xpc_object_t error) {
  for (auto& [id, pending] : pending_) DeliverReply(pending, error);
  pending_.clear();
}

// ---- Sending -----------------------------------------------------------------------------

bool XPCConnection::TrySendNow(int s, const void* frame, size_t length, const FdList& fds, int* error) {
  iovec iov{const_cast<void*>(frame), length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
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

void XPCConnection::QueueCopyLocked(const std::vector<uint8_t>& frame, const FdList& fds, uint64_t reply_id) {
  auto drop = [&] {
    ++dropped_;
    if (reply_id != 0) {
      auto it = pending_.find(reply_id);
      if (it != pending_.end()) {
        DeliverReply(it->second, XPC_ERROR_CONNECTION_INTERRUPTED);
        pending_.erase(it);
      }
    }
  };
  // Every queued descriptor is a duplicate of ours: a peer that never reads would otherwise
  // make us hold as many as it likes within the byte cap.
  if (queued_bytes_ + frame.size() > kXPCOutgoingQueueCapBytes ||
      outq_.descriptors() + fds.count > kXPCOutgoingQueueCapDescriptors) {
    drop();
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
    drop();
    return;
  }
  OutgoingQueue::Item& item = outq_.PushFrame(frame.data(), frame.size());
  item.reply_id = reply_id;
  for (size_t i = 0; i < made; ++i) outq_.AttachDescriptor(item, copies[i]);
  queued_bytes_ += frame.size();
  WantWriteRoomLocked(true);
}

void XPCConnection::WantWriteRoomLocked(bool want) {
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

  std::lock_guard<std::mutex> lock(mu_);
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
    ++dropped_;
    if (reply_id != 0) {
      auto it = pending_.find(reply_id);
      DeliverReply(it->second, XPC_ERROR_CONNECTION_INVALID);
      pending_.erase(it);
    }
    return;
  }
  // What waits goes first: the caller hands over what the socket takes now rather than leave
  // it all to the loop, which only hears of free room once most of the buffer has drained.
  if (state_ == LinkState::kConnected && !outq_.empty() && !flushing_) SendQueuedLocked();
  // Straight to the kernel only when nothing waits and the loop has no record in flight,
  // so that this one cannot overtake an earlier one.
  if (state_ == LinkState::kConnected && outq_.empty() && !flushing_) {
    int error = 0;
    if (TrySendNow(fd, frame.data(), frame.size(), fds, &error)) return;
    bool peer_gone = error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS;
    if (peer_gone && kind != ConnectionKind::kServiceClient) {
      // The loop is about to see the hang-up and invalidate; this message has nowhere to go.
      ++dropped_;
      if (reply_id != 0) {
        auto it = pending_.find(reply_id);
        DeliverReply(it->second, XPC_ERROR_CONNECTION_INVALID);
        pending_.erase(it);
      }
      return;
    }
  }
  QueueCopyLocked(frame, fds, reply_id);
  if (kind == ConnectionKind::kServiceClient && activated_ &&
      (state_ == LinkState::kIdle || state_ == LinkState::kInterrupted)) {
    RequestConnectLocked();
  }
}

void XPCConnection::SendBarrier(dispatch_block_t barrier) {
  std::lock_guard<std::mutex> lock(mu_);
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
  // Under mu_ the socket stays open: it is closed on the loop thread after CloseSocketLocked.
  // A caller sends a bounded share; if it stops with room left in the socket, no edge would
  // wake the loop for the rest, so the loop is asked to carry on.
  for (size_t sent = 0; !outq_.empty() && fd >= 0; ++sent) {
    if (sent == kQueuedPerSend) {
      xpc_retain(this);
      IoLoop::Get().Post([this] {
        std::unique_lock<std::mutex> lock(mu_);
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
    FdList fds;
    fds.count = item.fds.size();
    if (fds.count > 0) std::memcpy(fds.fds, item.fds.data(), sizeof(int) * fds.count);
    int error = 0;
    if (!TrySendNow(fd, item.data, item.size, fds, &error)) return;
    CloseAll(item.fds.data(), item.fds.size());
    queued_bytes_ -= item.size;
    outq_.PopFront();
  }
}

void XPCConnection::FlushQueue(std::unique_lock<std::mutex>& lock) {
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
    const OutgoingQueue::Item& item = outq_.front();
    const char* data = item.data;
    const size_t size = item.size;
    int s = fd;
    FdList fds;
    fds.count = item.fds.size();
    if (fds.count > 0) std::memcpy(fds.fds, item.fds.data(), sizeof(int) * fds.count);
    lock.unlock();
    int error = 0;
    bool sent = TrySendNow(s, data, size, fds, &error);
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

// ---- Receiving (loop thread) -------------------------------------------------------------

void XPCConnection::OnReady(uint32_t events) {
  more_to_read_ = false;
  if (events & EPOLLOUT) {
    std::unique_lock<std::mutex> lock(mu_);
    if (fd >= 0) FlushQueue(lock);
    if (outq_.empty()) WantWriteRoomLocked(false);
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) {
    switch (kind) {
      case ConnectionKind::kServiceListener:
        AcceptPeers();
        break;
      case ConnectionKind::kAnonymousListener:
        AcceptRendezvous();
        break;
      default:
        ReadMessages();
        break;
    }
  }
  if (more_to_read_) IoLoop::Get().MarkReadable(this);
}

void XPCConnection::ReadMessages() {
  ReadRecords();
  std::lock_guard<std::mutex> lock(mu_);
  FlushReadBatchLocked();
}

void XPCConnection::ReadRecords() {
  // One buffer per loop thread: a record is decoded before the next is read.
  static thread_local std::vector<uint8_t> buffer(kXPCMaxMessageBytes);
  for (size_t i = 0; i < kReadBatch; ++i) {
    int s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fd < 0 || state_ != LinkState::kConnected) return;
      if (read_paused_) return;  // Resume() asks for another turn
      if (incoming_.StopReading()) return;  // the handler's progress asks for another turn
      s = fd;
    }
    iovec iov{buffer.data(), buffer.size()};
    // Room for one descriptor more than allowed, so that too many is seen as such.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kXPCMaxDescriptorsPerMessage + 1))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      HandleHangup();
      return;
    }
    int fds[kXPCMaxDescriptorsPerMessage + 1];
    bool foreign_control = false;
    const size_t fd_count = TakeDescriptors(msg, fds, kXPCMaxDescriptorsPerMessage + 1, &foreign_control);
    if (n == 0 && fd_count == 0 && !(msg.msg_flags & MSG_CTRUNC)) {
      HandleHangup();  // end of stream
      return;
    }
    XPCProtocolError violation = XPCProtocolErrorNone;
    if (msg.msg_flags & MSG_CTRUNC) {
      violation = fd_count > 0 ? XPCProtocolErrorTooManyDescriptors : XPCProtocolErrorUnexpectedAncillary;
    } else if (foreign_control) {
      violation = XPCProtocolErrorUnexpectedAncillary;
    } else if (msg.msg_flags & MSG_TRUNC) {
      violation = XPCProtocolErrorOversizeFrame;
    }
    if (violation != XPCProtocolErrorNone) {
      CloseAll(fds, fd_count);
      std::lock_guard<std::mutex> lock(mu_);
      InvalidateLocked(violation);
      return;
    }
    HandleFrame(buffer.data(), static_cast<size_t>(n), fds, fd_count);
  }
  more_to_read_ = true;
}

void XPCConnection::HandleFrame(const uint8_t* bytes, size_t length, const int* fds, size_t fd_count) {
  FrameInfo info;
  xpc_object_t message = nullptr;
  XPCProtocolError error = DecodeFrame(bytes, length, fds, fd_count, &info, &message);
  std::lock_guard<std::mutex> lock(mu_);
  if (error != XPCProtocolErrorNone) {
    InvalidateLocked(error);
    return;
  }
  if (state_ != LinkState::kConnected) {
    xpc_release(message);
    return;
  }
  auto* dict = static_cast<XPCDictionary*>(message);
  dict->remote = static_cast<XPCConnection*>(xpc_retain(this));
  if (info.flags & kFrameIsReply) {
    auto it = pending_.find(info.message_id);
    if (it == pending_.end()) {
      xpc_release(message);  // late or unasked-for: its handler already ran
      return;
    }
    DeliverReply(it->second, message);
    pending_.erase(it);
    return;
  }
  dict->message_id = info.message_id;
  dict->wants_reply = (info.flags & kFrameWantsReply) != 0;
  incoming_.Add(length, fd_count);
  read_batch_.push_back({message, length, fd_count});  // delivered when the loop's batch ends (ReadMessages)
}

void XPCConnection::AcceptPeers() {
  for (size_t i = 0; i < kReadBatch; ++i) {
    int s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fd < 0 || state_ != LinkState::kConnected || read_paused_) return;
      if (incoming_.StopReading()) return;  // the kernel's listen queue holds the rest
      s = fd;
    }
    int peer_fd = -1;
    switch (AcceptOrRefuse(s, name.c_str(), &peer_fd)) {
      case AcceptOutcome::kAccepted:
        break;
      case AcceptOutcome::kRefused:
        continue;
      case AcceptOutcome::kEmpty:
        return;
      case AcceptOutcome::kRetryLater:
        RetryAcceptLater();
        return;
    }
    auto* peer = new XPCConnection(ConnectionKind::kPeer, name);
    peer->fd = peer_fd;
    ReadPeerIdentity(peer, peer_fd);
    std::lock_guard<std::mutex> lock(mu_);
    EnqueuePeerLocked(peer);
  }
  more_to_read_ = true;
}

void XPCConnection::AcceptRendezvous() {
  for (size_t i = 0; i < kReadBatch; ++i) {
    int s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fd < 0 || state_ != LinkState::kConnected || read_paused_) return;
      if (incoming_.StopReading()) return;  // askers wait in the socket's buffer, or retry
      s = fd;
    }
    uint32_t request[2] = {};
    iovec iov{request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN; the listener keeps its own end, so this never ends by hang-up
    }
    int fds[4];
    const size_t fd_count = TakeDescriptors(msg, fds, 4, nullptr);
    // A holder of the endpoint that sends anything but a well-formed request is ignored;
    // the listener itself stays up for the others.
    bool valid = n == static_cast<ssize_t>(sizeof request) && request[0] == kRendezvousMagic &&
                 fd_count == 1 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    int socket_type = 0;
    socklen_t len = sizeof socket_type;
    if (valid && (getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &socket_type, &len) != 0 || socket_type != SOCK_SEQPACKET)) {
      valid = false;
    }
    if (!valid) {
      // A request whose descriptor the kernel dropped, as we had no room for it, is
      // consumed all the same: the asker sees its socket end, and the rendezvous moves on.
      if (fd_count == 0 && (msg.msg_flags & MSG_CTRUNC) && n == static_cast<ssize_t>(sizeof request)) {
        ReportRefusedForLackOfDescriptors(name.c_str());
      }
      CloseAll(fds, fd_count);
      continue;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    auto* peer = new XPCConnection(ConnectionKind::kPeer, name);
    peer->fd = fds[0];
    ReadPeerIdentity(peer, fds[0]);
    std::lock_guard<std::mutex> lock(mu_);
    EnqueuePeerLocked(peer);
  }
  more_to_read_ = true;
}

void XPCConnection::HandleHangup() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != LinkState::kConnected) return;
  if (kind != ConnectionKind::kServiceClient) {
    InvalidateLocked(XPCProtocolErrorNone);
    return;
  }
  // The service went away; it may come back. What was queued stays for the next instance.
  CloseSocketLocked();
  state_ = LinkState::kInterrupted;
  FailRepliesLocked(XPC_ERROR_CONNECTION_INTERRUPTED);
  EnqueueEventLocked(XPC_ERROR_CONNECTION_INTERRUPTED);
  bool has_frames = false;
  outq_.ForEach([&](const OutgoingQueue::Item& item) { has_frames = has_frames || !item.barrier; });
  if (has_frames) RequestConnectLocked();
}

// ---- Teardown ----------------------------------------------------------------------------

void XPCConnection::CloseSocketLocked() {
  if (fd < 0) return;
  int s = fd;
  fd = -1;
  // Always through the loop, after any registration still queued there and after the
  // current batch of events has stopped looking at this connection's socket.
  xpc_retain(this);
  IoLoop::Get().Post([this, s] {
    IoLoop::Get().Unregister(this, s);
    ::close(s);
    xpc_release(this);
  });
}

void XPCConnection::InvalidateLocked(XPCProtocolError why) {
  if (state_ == LinkState::kInvalid) return;
  bool was_live = activated_ && !canceled_;
  bool registered = fd >= 0 && state_ == LinkState::kConnected;
  if (why != XPCProtocolErrorNone) protocol_error_ = why;
  state_ = LinkState::kInvalid;
  FailRepliesLocked(XPC_ERROR_CONNECTION_INVALID);
  // A record in flight stays at the front for the loop, which sends it or counts it dropped.
  const bool in_flight = flushing_ && !outq_.empty();
  size_t index = 0;
  outq_.ForEach([&](OutgoingQueue::Item& item) {
    if (index++ == 0 && in_flight) return;
    if (item.barrier) {
      DispatchOnQueue(queue, std::move(item.barrier));
    } else {
      CloseAll(item.fds.data(), item.fds.size());
      ++dropped_;
    }
  });
  outq_.Clear(in_flight);
  queued_bytes_ = 0;
  EnqueueEventLocked(XPC_ERROR_CONNECTION_INVALID);
  if (registered) {
    CloseSocketLocked();
  }
  if (was_live) {
    // The loop's reference from activation, given back once the socket is gone.
    IoLoop::Get().Post([this] { xpc_release(this); });
  }
}

void XPCConnection::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (canceled_) return;
  bool was_live = activated_;
  if (suspend_count_ > 0) {
    // Let the final events drain even if the owner never resumed us.
    dispatch_resume(queue);
    suspend_count_ = 0;
    read_paused_ = false;
  }
  if (!was_live) {
    canceled_ = true;
    activated_ = true;
    state_ = LinkState::kInvalid;
    FailRepliesLocked(XPC_ERROR_CONNECTION_INVALID);
    EnqueueEventLocked(XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  InvalidateLocked(XPCProtocolErrorNone);
  canceled_ = true;
}

XPCEndpoint* XPCConnection::MakeEndpoint() {
  if (kind != ConnectionKind::kAnonymousListener || rendezvous_keep < 0) return nullptr;
  int copy = fcntl(rendezvous_keep, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 ? new XPCEndpoint(copy) : nullptr;
}

}  // namespace xpc_internal
