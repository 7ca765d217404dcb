// Connections: receiving, on the I/O loop's thread. Records are read in bounded batches and
// handed to the connection's queue together; listeners accept peers and rendezvous requests.
#include "connection.h"

#include "descriptor_reserve.h"
#include "io_loop.h"
#include "socket_io.h"

#include <sys/epoll.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace pelkin::xpc {

namespace {

// Bounds the work of one turn, in records, accepts or rendezvous requests, so that one busy
// connection cannot keep the loop thread from the others.
constexpr size_t kReadBatch = 128;

}  // namespace

void XPCConnection::OnReady(uint32_t events) {
  XPC_ASSERT_ON_LOOP_THREAD();
  // Cleared first, because the readers set it only when they use up their whole batch; their early
  // returns leave it false.
  more_to_read_ = false;
  if (events & EPOLLOUT) {
    std::unique_lock<OwnedMutex> lock(mu_);
    // FlushQueue gives up this lock around each kernel send, hence the unique_lock. The block ends
    // before the readers below, which take mu_ themselves.
    if (fd >= 0) FlushQueue(lock);
    // Interest in write room stays on while anything is left in the queue, so that the loop is
    // woken for the rest.
    if (outq_.empty()) WantWriteRoomLocked(false);
  }
  // Hang-ups and errors take the read path too, so that records still in the socket are received
  // before the hang-up is acted on.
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
  // A full batch may leave input behind in the socket that no new event would announce, so the
  // loop is asked for another turn.
  if (more_to_read_) IoLoop::Get().MarkReadable(this);
}

// ReadRecords has many exits; delivering here hands over what was read whichever one it took.
void XPCConnection::ReadMessages() {
  XPC_ASSERT_ON_LOOP_THREAD();
  ReadRecords();
  std::lock_guard<OwnedMutex> lock(mu_);
  DeliverReadBatchLocked();
}

void XPCConnection::ReadRecords() {
  XPC_ASSERT_ON_LOOP_THREAD();
  // Buffers of each loop thread: the records of one call are decoded before the next call.
  // Made without being filled, so that only what records use of them becomes resident.
  struct ReadBuffers {
    ReadBuffers() {
      for (size_t k = 0; k < kReceiveBatch; ++k) slots[k] = new uint8_t[kXPCMaxMessageBytes];
    }
    ~ReadBuffers() {
      for (uint8_t* slot : slots) delete[] slot;
    }
    uint8_t* slots[kReceiveBatch];
  };
  static thread_local ReadBuffers read_buffers;
  uint8_t* const* buffers = read_buffers.slots;
  ReceivedRecord records[kReceiveBatch];
  // The counter advances only for records handled, so an interrupted receive costs nothing of the
  // batch.
  for (size_t i = 0; i < kReadBatch;) {
    int s;
    size_t want;
    {
      // Checked anew before each receive, since another thread may cancel or suspend in between.
      // The lock is not held during the receive itself; the descriptor stays valid because sockets
      // are closed on this thread only.
      std::lock_guard<OwnedMutex> lock(mu_);
      if (fd < 0 || state_ != LinkState::kConnected) return;
      if (read_paused_) return;             // Resume() asks for another turn
      if (incoming_.StopReading()) return;  // the handler's progress asks for another turn
      // Asks for no more than the batch has left: after 120 records, at most 8, or kReceiveBatch
      // if that is smaller. The allowance can lower this further according to what already waits
      // for the handler.
      want = incoming_.ReadAllowance(std::min(kReceiveBatch, kReadBatch - i), kXPCMaxMessageBytes,
                                     kXPCMaxDescriptorsPerMessage);
      s = fd;
    }
    size_t got = ReceiveRecords(s, buffers, kXPCMaxMessageBytes, records, want);
    for (size_t k = 0; k < got; ++k) {
      const ReceivedRecord& r = records[k];
      switch (r.outcome) {
        case ReceivedRecord::Outcome::kInterrupted:
          continue;  // the last outcome: read again
        case ReceivedRecord::Outcome::kEmpty:
          return;
        case ReceivedRecord::Outcome::kHangup:
          // Called without mu_, which HandleHangup takes itself.
          HandleHangup();
          return;
        case ReceivedRecord::Outcome::kViolation: {
          std::lock_guard<OwnedMutex> lock(mu_);
          InvalidateLocked(r.violation);
          return;
        }
        case ReceivedRecord::Outcome::kRecord:
          break;
      }
      HandleFrame(buffers[k], r.length, r.fds, r.fd_count);
      ++i;
    }
  }
  more_to_read_ = true;
}

// Decoding runs before the lock is taken, so senders do not wait for it. The state is therefore
// tested afterwards: a connection that was cancelled meanwhile, or invalidated by an earlier
// record of the same batch, releases the message undelivered.
void XPCConnection::HandleFrame(const uint8_t* bytes, size_t length, const int* fds, size_t fd_count) {
  XPC_ASSERT_ON_LOOP_THREAD();
  FrameInfo info;
  xpc_object_t message = nullptr;
  XPCProtocolError error = DecodeFrame(bytes, length, fds, fd_count, &info, &message);
  std::lock_guard<OwnedMutex> lock(mu_);
  if (error != XPCProtocolErrorNone) {
    InvalidateLocked(error);
    return;
  }
  if (state_ != LinkState::kConnected) {
    xpc_release(message);
    return;
  }
  auto* dict = static_cast<XPCDictionary*>(message);
  // The message holds a reference to its connection, which keeps it alive for whoever handles the
  // message.
  dict->remote = xpc_retain(this);
  if (info.flags & kFrameIsReply) {
    // The id is the one Send allotted: a request sent as 7 is answered by a reply marked 7. The
    // entry is erased after delivery, so a second reply marked 7 finds nothing and is released.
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
  // Counts towards the limits that StopReading and ReadAllowance apply. Replies have returned
  // above and are not counted. The same sizes go into the batch with the message.
  incoming_.Add(length, fd_count);
  read_batch_.push_back({message, length, fd_count});  // delivered when the loop's batch ends (ReadMessages)
}

void XPCConnection::AcceptPeers() {
  XPC_ASSERT_ON_LOOP_THREAD();
  // Unlike in ReadRecords, each attempt counts, refused ones included, so a flood of refusals also
  // ends the turn.
  for (size_t i = 0; i < kReadBatch; ++i) {
    int s;
    {
      std::lock_guard<OwnedMutex> lock(mu_);
      if (fd < 0 || state_ != LinkState::kConnected || read_paused_) return;
      if (incoming_.StopReading()) return;  // the kernel's listen queue holds the rest
      s = fd;
    }
    int peer_fd = -1;
    switch (AcceptOrRefuse(s, name.c_str(), &peer_fd)) {
      case AcceptOutcome::kAccepted:
        break;
      case AcceptOutcome::kRefused:
        // The refused peer has already been taken off the listen queue and closed, so the next
        // accept meets a different one.
        continue;
      case AcceptOutcome::kEmpty:
        return;
      case AcceptOutcome::kRetryLater:
        // The waiting peer is still in the listen queue and may cause no new event, so a timer
        // brings the loop back. more_to_read_ stays false, as an immediate retry would likely fail
        // the same way.
        RetryAcceptLater();
        return;
    }
    // No lock is needed to fill in the peer, as no other thread can reach it until it is enqueued.
    // The lock taken below is the listener's, not the peer's.
    auto* peer = new XPCConnection(ConnectionKind::kPeer, name);
    peer->fd = peer_fd;
    peer->SetPeerIdentity(ReadPeerIdentity(peer_fd));
    std::lock_guard<OwnedMutex> lock(mu_);
    EnqueuePeerLocked(peer);
  }
  more_to_read_ = true;
}

void XPCConnection::AcceptRendezvous() {
  XPC_ASSERT_ON_LOOP_THREAD();
  for (size_t i = 0; i < kReadBatch; ++i) {
    int s;
    {
      std::lock_guard<OwnedMutex> lock(mu_);
      if (fd < 0 || state_ != LinkState::kConnected || read_paused_) return;
      if (incoming_.StopReading()) return;  // askers wait in the socket's buffer, or retry
      s = fd;
    }
    // A request carries a descriptor that becomes the new peer's socket, so nothing is accepted
    // here: the listener's own socket only receives requests.
    RendezvousRequest request = ReceiveRendezvousRequest(s);
    if (request.outcome == RendezvousRequest::Outcome::kInterrupted) continue;
    if (request.outcome == RendezvousRequest::Outcome::kEmpty) return;
    if (request.outcome == RendezvousRequest::Outcome::kRefused) {
      // Shares the rate-limited report with refused accepts, so a run of these does not flood
      // stderr.
      if (request.refused_for_descriptors) ReportRefusedForLackOfDescriptors(name.c_str());
      continue;
    }
    auto* peer = new XPCConnection(ConnectionKind::kPeer, name);
    peer->fd = request.peer_fd;
    peer->SetPeerIdentity(ReadPeerIdentity(request.peer_fd));
    std::lock_guard<OwnedMutex> lock(mu_);
    EnqueuePeerLocked(peer);
  }
  more_to_read_ = true;
}

void XPCConnection::HandleHangup() {
  XPC_ASSERT_ON_LOOP_THREAD();
  std::lock_guard<OwnedMutex> lock(mu_);
  // Another thread may have invalidated the connection since the record was read; the hang-up then
  // has nothing left to change.
  if (state_ != LinkState::kConnected) return;
  // Only a service client can connect again by name. For other kinds the hang-up is final, and is
  // recorded without a protocol error because the peer broke no rule.
  if (kind != ConnectionKind::kServiceClient) {
    InvalidateLocked(XPCProtocolErrorNone);
    return;
  }
  // The service went away; it may come back. What was queued stays for the next instance.
  CloseSocketLocked();
  state_ = LinkState::kInterrupted;
  // A new instance of the service knows nothing of requests sent to the old one, so their handlers
  // are failed now, before the interruption event is queued.
  FailRepliesLocked(XPC_ERROR_CONNECTION_INTERRUPTED);
  EnqueueEventLocked(XPC_ERROR_CONNECTION_INTERRUPTED);
  bool has_frames = false;
  outq_.ForEach([&](const OutgoingQueue::Item& item) { has_frames = has_frames || !item.barrier; });
  // Barriers alone do not call for a connection. With no frames queued the client stays
  // interrupted until the next send, which asks for the connection itself.
  if (has_frames) RequestConnectLocked();
}

}  // namespace pelkin::xpc
