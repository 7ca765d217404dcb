// Connections: creation, activation, events, replies and teardown. Sending is in
// connection_send.cpp, receiving in connection_receive.cpp, the socket calls in socket_io.cpp.
#include "connection.h"

#include "io_loop.h"
#include "socket_io.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace pelkin::xpc {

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

constexpr unsigned kRetryFirstMs = 10;
constexpr unsigned kRetryMaxMs = 250;
// A listener that could neither accept nor refuse (see descriptor_reserve.h) tries again after.
constexpr unsigned kAcceptRetryMs = 20;

IncomingBacklog::Caps BacklogCaps(ConnectionKind kind) {
  if (IsListener(kind)) return {kXPCListenerBacklogCapPeers, SIZE_MAX, SIZE_MAX};
  return {kXPCIncomingBacklogCapMessages, kXPCIncomingBacklogCapBytes, kXPCIncomingBacklogCapDescriptors};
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
  std::lock_guard<OwnedMutex> lock(mu_);
  if (suspend_count_++ == 0) {
    dispatch_suspend(queue);
    read_paused_ = true;
  }
}

void XPCConnection::Resume() {
  std::lock_guard<OwnedMutex> lock(mu_);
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
  mu_.AssertHeld();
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
  mu_.AssertHeld();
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
  XPC_ASSERT_ON_LOOP_THREAD();
  if (IsListener(kind)) {
    accept_retry_pending_ = false;
    OnReady(EPOLLIN);
    return;
  }
  ConnectNow();
}

void XPCConnection::RetryAcceptLater() {
  XPC_ASSERT_ON_LOOP_THREAD();
  if (accept_retry_pending_) return;
  accept_retry_pending_ = true;
  IoLoop::Get().ScheduleTimer(this, kAcceptRetryMs);
}

void XPCConnection::ConnectNow() {
  XPC_ASSERT_ON_LOOP_THREAD();
  std::unique_lock<OwnedMutex> lock(mu_);
  if (state_ != LinkState::kWaiting) return;
  int s = -1;
  if (kind == ConnectionKind::kEndpointClient) {
    // Ask the listener through the rendezvous socket, handing it our peer's end.
    int error = 0;
    if (!RequestRendezvous(endpoint_fd, &s, &error)) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // The listener is alive but has stopped reading its rendezvous for now (its handler
        // is behind): ask again later, as a client of a service that is not up yet does.
        retry_delay_ms_ = retry_delay_ms_ == 0 ? kRetryFirstMs : std::min(retry_delay_ms_ * 2, kRetryMaxMs);
        IoLoop::Get().ScheduleTimer(this, retry_delay_ms_);
        return;
      }
      // Out of descriptors, or the listener is gone (or will never read again): this
      // endpoint leads nowhere.
      InvalidateLocked(XPCProtocolErrorNone);
      return;
    }
  } else {
    s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      InvalidateLocked(XPCProtocolErrorNone);
      return;
    }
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
  ApplySendBufferLocked(fd);
  write_interest_ = true;  // as every new registration
  SetPeerIdentity(ReadPeerIdentity(fd));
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

// A batch of read messages on its way to the handler, with a reference to its connection.
struct XPCConnection::DeliveredBatch {
  XPCConnection* connection;
  std::vector<ReadEvent> events;
};

void XPCConnection::DeliverEvents(void* raw) {
  auto* batch = static_cast<DeliveredBatch*>(raw);
  XPCConnection* self = batch->connection;
  for (const ReadEvent& event : batch->events) {
    // Looked up for each message: a handler may replace itself (or cancel) on the way.
    std::shared_ptr<const xpc_handler_t> handler = self->CurrentHandler();
    if (handler && *handler) {
      DeliveryScope scope(self);
      (*handler)(event.message);
    }
    xpc_release(event.message);
    self->DoneWithIncoming(event.bytes, event.descriptors);
  }
  delete batch;
  xpc_release(self);
}

void XPCConnection::FlushReadBatchLocked() {
  mu_.AssertHeld();
  if (read_batch_.empty()) return;
  auto* batch = new DeliveredBatch{static_cast<XPCConnection*>(xpc_retain(this)), std::move(read_batch_)};
  read_batch_.clear();
  dispatch_async(queue, [batch] { DeliverEvents(batch); });
}

void XPCConnection::DeliverReadBatchLocked() {
  mu_.AssertHeld();
  if (read_batch_.empty()) return;
  // The claim is taken here, under mu_ and the loop's turn, so that whatever reaches the queue
  // after it (the next batch, an error, a reply) waits behind this batch.
  if (!IoLoop::Get().CanDeliverAfterBatch() || !dispatch_queue_try_claim(queue)) {
    FlushReadBatchLocked();
    return;
  }
  auto* batch = new DeliveredBatch{static_cast<XPCConnection*>(xpc_retain(this)), std::move(read_batch_)};
  read_batch_.clear();
  IoLoop::Get().DeliverAfterBatch(
      [](void* raw) {
        dispatch_queue_t target = static_cast<DeliveredBatch*>(raw)->connection->queue;
        dispatch_queue_run_claimed_f(target, raw, DeliverEvents);
      },
      batch);
}

void XPCConnection::EnqueueEventLocked(xpc_object_t event) {
  mu_.AssertHeld();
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
  mu_.AssertHeld();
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
  mu_.AssertHeld();
  for (auto& [id, pending] : pending_) DeliverReply(pending, error);
  pending_.clear();
}

XPCConnection* XPCConnection::MakeServiceClient(const char* name, std::string socket_path) {
  auto* c = new XPCConnection(ConnectionKind::kServiceClient, name);
  c->socket_path = std::move(socket_path);
  return c;
}

XPCConnection* XPCConnection::MakeServiceListener(const char* name, int fd, bool bound_here, std::string socket_path) {
  auto* c = new XPCConnection(ConnectionKind::kServiceListener, name);
  c->fd = fd;
  c->bound_path = bound_here;
  c->socket_path = std::move(socket_path);
  return c;
}

XPCConnection* XPCConnection::MakeAnonymousListener(int fd, int rendezvous_keep) {
  auto* c = new XPCConnection(ConnectionKind::kAnonymousListener, "");
  c->fd = fd;
  c->rendezvous_keep = rendezvous_keep;
  return c;
}

XPCConnection* XPCConnection::MakeEndpointClient(int endpoint_fd) {
  auto* c = new XPCConnection(ConnectionKind::kEndpointClient, "");
  c->endpoint_fd = endpoint_fd;
  return c;
}

uint64_t XPCConnection::DroppedCount() {
  std::lock_guard<OwnedMutex> lock(mu_);
  return dropped_;
}

XPCProtocolError XPCConnection::ProtocolError() {
  std::lock_guard<OwnedMutex> lock(mu_);
  return protocol_error_;
}

bool XPCConnection::ReserveOutgoing(size_t bytes, size_t records) {
  // Made without the lock: allocating and touching the room takes longer than a sender
  // should wait for it.
  OutgoingQueue::Room room = OutgoingQueue::MakeRoom(bytes, records);
  std::lock_guard<OwnedMutex> lock(mu_);
  return outq_.Reserve(std::move(room));
}

void XPCConnection::SetPeerIdentity(PeerIdentity peer) {
  pid = peer.pid;
  uid = peer.uid;
  gid = peer.gid;
  if (peer.pidfd >= 0) {
    // A reconnected service has a new peer. Its pidfd takes the old one's number, which callers
    // may hold (it is valid for the connection's life), instead of leaking a descriptor per
    // reconnect.
    if (pidfd >= 0 && dup3(peer.pidfd, pidfd, O_CLOEXEC) >= 0) {
      ::close(peer.pidfd);
    } else {
      if (pidfd >= 0) ::close(pidfd);
      pidfd = peer.pidfd;
    }
  }
  peer_groups = std::move(peer.groups);
  peer_group_total = peer.group_total;
}

// ---- Teardown ----------------------------------------------------------------------------

void XPCConnection::CloseSocketLocked() {
  mu_.AssertHeld();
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
  mu_.AssertHeld();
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
  std::lock_guard<OwnedMutex> lock(mu_);
  if (canceled_) return;
  // The socket file goes with the listener that made it, once: a second cancel must not
  // remove the file of a listener that took the name since.
  if (kind == ConnectionKind::kServiceListener && bound_path) unlink(socket_path.c_str());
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

void XPCConnection::SetSendBuffer(size_t bytes) {
  std::lock_guard<OwnedMutex> lock(mu_);
  send_buffer_bytes_ = static_cast<int>(std::min<size_t>(bytes, kXPCMaxSendBufferBytes));
  // Under mu_ the socket stays open; one opened later gets it in ConnectNow.
  if (!IsListener(kind) && fd >= 0) ApplySendBufferLocked(fd);
}

void XPCConnection::ApplySendBufferLocked(int s) const {
  mu_.AssertHeld();
  if (send_buffer_bytes_ <= 0) return;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes_, sizeof send_buffer_bytes_);
}

// A socket refuses a record larger than its buffer outright (EMSGSIZE), and for good: so a
// buffer made small to bound what waits in it still holds one record of the largest size sent.
// The kernel doubles the value and keeps a few bytes of it for itself.
void XPCConnection::FitSendBufferLocked(size_t length) {
  mu_.AssertHeld();
  if (send_buffer_bytes_ <= 0 || length <= static_cast<size_t>(send_buffer_bytes_)) return;
  send_buffer_bytes_ = static_cast<int>(std::min<size_t>(length, kXPCMaxSendBufferBytes));
  if (fd >= 0) ApplySendBufferLocked(fd);
}

XPCEndpoint* XPCConnection::MakeEndpoint() {
  if (kind != ConnectionKind::kAnonymousListener || rendezvous_keep < 0) return nullptr;
  int copy = fcntl(rendezvous_keep, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 ? new XPCEndpoint(copy) : nullptr;
}

}  // namespace pelkin::xpc
