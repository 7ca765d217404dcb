// One connection of the transport and the state it keeps.
//
// Kinds: a client of a named service, the listener of a named service, an anonymous
// listener (which owns a rendezvous socket pair), a client made from an endpoint, and a peer
// accepted by either listener.
//
// Code: life and events in connection.cpp, sending in connection_send.cpp, receiving in
// connection_receive.cpp; every socket call goes through socket_io.h.
//
// Threads: the public operations run on any thread. Socket descriptors are opened, registered
// with the I/O loop, and closed only on the loop's thread; `mu_` guards every field below it
// (REQUIRES: mu_ for the *Locked members). Both rules are asserted in debug builds
// (thread_rules.h): each *Locked member checks that its caller holds mu_, each member marked
// "loop thread" that it runs there. Events, replies and barriers go out through the
// connection's serial queue. The loop holds one reference from activation until the
// connection is invalid, so a live connection outlives its users' references.
#pragma once

#include "incoming_backlog.h"
#include "object.h"
#include "outgoing_queue.h"
#include "socket_io.h"
#include "thread_rules.h"
#include "wire.h"

#include <sys/uio.h>

#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelkin::xpc {

enum class ConnectionKind { kServiceClient, kServiceListener, kAnonymousListener, kEndpointClient, kPeer };

inline bool IsListener(ConnectionKind kind) {
  return kind == ConnectionKind::kServiceListener || kind == ConnectionKind::kAnonymousListener;
}

enum class LinkState {
  kIdle,         // not yet resumed, or a service client that has not needed its service yet
  kWaiting,      // a service client whose service is not reachable yet; retrying
  kConnected,    // socket open and registered with the loop
  kInterrupted,  // a service client whose service went away; the next send reconnects
  kInvalid,      // for good: cancelled, peer gone, protocol error
};

struct XPCConnection final : xpc_object_s {
  // The kinds as the public functions make them; each takes over the descriptors it is given.
  static XPCConnection* MakeServiceClient(const char* name, std::string socket_path);
  static XPCConnection* MakeServiceListener(const char* name, int fd, bool bound_here, std::string socket_path);
  static XPCConnection* MakeAnonymousListener(int fd, int rendezvous_keep);
  static XPCConnection* MakeEndpointClient(int endpoint_fd);
  ~XPCConnection() override;

  // Public operations.
  void SetEventHandler(xpc_handler_t handler);
  void Resume();
  void Suspend();
  void Cancel();  // a service listener that bound its socket file removes it
  void Send(xpc_object_t message, dispatch_queue_t reply_queue, xpc_handler_t* reply_handler);
  // A message of one data value, sent from the caller's bytes (see xpc_connection_send_data_message).
  void SendData(const char* key, const void* bytes, size_t length);
  void SendBarrier(dispatch_block_t barrier);
  XPCEndpoint* MakeEndpoint();
  void SetSendBuffer(size_t bytes);
  bool ReserveOutgoing(size_t bytes, size_t records);

  // What the public getters report.
  const std::string& Name() const { return name; }
  pid_t Pid() const { return pid; }
  uid_t Uid() const { return uid; }
  gid_t Gid() const { return gid; }
  int Pidfd() const { return pidfd; }
  const std::vector<gid_t>& PeerGroups() const { return peer_groups; }
  uint64_t DroppedCount();
  // Without the lock, so that a real-time sender may ask.
  size_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
  XPCProtocolError ProtocolError();

  // The loop's name for the socket's current registration (IoLoop), read by any thread.
  uint64_t LoopKey() const { return loop_key_.load(std::memory_order_acquire); }
  void SetLoopKey(uint64_t key) { loop_key_.store(key, std::memory_order_release); }

  // I/O loop callbacks (loop thread only).
  void OnReady(uint32_t events);
  void OnTimer();
  bool HasMoreToRead() const { return more_to_read_; }

private:
  XPCConnection(ConnectionKind kind, std::string name);
  // Before the connection is shared, or on the loop thread with mu_ held.
  void SetPeerIdentity(PeerIdentity peer);

  const ConnectionKind kind;
  const std::string name;
  dispatch_queue_t queue = nullptr;  // serial; owned

  // Fixed once the socket exists (peers: at accept; clients: at connect).
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  int pidfd = -1;
  std::vector<gid_t> peer_groups;  // supplementary groups, at most kXPCMaxPeerGroups
  size_t peer_group_total = 0;     // how many the peer had

  // Set before the connection is shared (creation): sockets owned from the start.
  int fd = -1;               // the data, listening or rendezvous socket
  int rendezvous_keep = -1;  // anonymous listener: the end that endpoints duplicate
  int endpoint_fd = -1;      // endpoint client: the rendezvous end to ask through
  bool bound_path = false;   // service listener: we made the socket file ourselves
  std::string socket_path;

  // The event handler has a lock of its own, so that delivering events never waits for the
  // loop's or a sender's work under mu_. The two locks are taken on different threads for
  // every message of a burst, so they are kept on different cache lines.
  std::mutex handler_mu_;
  std::shared_ptr<const xpc_handler_t> handler_;  // guarded by handler_mu_
  char apart_from_handler_[64] = {};

  // Messages (or new peers) read ahead of the handler; lock-free, see incoming_backlog.h.
  IncomingBacklog incoming_;
  bool accept_retry_pending_ = false;  // a listener's timer is set (loop thread only)

  OwnedMutex mu_;
  LinkState state_ = LinkState::kIdle;
  int suspend_count_ = 1;
  bool activated_ = false;
  bool canceled_ = false;
  bool read_paused_ = true;
  bool more_to_read_ = false;
  XPCProtocolError protocol_error_ = XPCProtocolErrorNone;
  uint64_t dropped_ = 0;
  // Includes a record in flight. Changed under mu_; atomic so that a sender on a real-time
  // thread can read the backlog without taking mu_.
  std::atomic<size_t> queued_bytes_{0};
  bool flushing_ = false;       // the loop is sending the front record of outq_, unlocked
  bool write_interest_ = true;  // the socket's registration asks for room to write (IoLoop)
  uint64_t next_message_id_ = 1;
  unsigned retry_delay_ms_ = 0;
  int send_buffer_bytes_ = 0;  // SO_SNDBUF for every socket of this connection; 0: the system's

  OutgoingQueue outq_;

  // Messages read in the loop's current batch, delivered together by one block so that a
  // burst costs the queue one hand-over rather than one per message.
  struct ReadEvent {
    xpc_object_t message;
    size_t bytes;        // of its frame, and
    size_t descriptors;  // what it carried: its share of incoming_
  };
  std::vector<ReadEvent> read_batch_;
  struct DeliveredBatch;
  std::atomic<uint64_t> loop_key_{0};

  struct PendingReply {
    xpc_handler_t handler;
    dispatch_queue_t queue = nullptr;  // retained when set
  };
  std::unordered_map<uint64_t, PendingReply> pending_;

  void ActivateLocked();
  void EnqueueEventLocked(xpc_object_t event);
  void EnqueuePeerLocked(XPCConnection* peer);              // a listener's new peer, counted in incoming_
  void DoneWithIncoming(size_t bytes, size_t descriptors);  // on the queue, after a handler
  void RetryAcceptLater();                                  // loop thread
  void FlushReadBatchLocked();
  // Hands the batch to the connection's queue, or, when the queue is idle and the loop lets
  // this thread, to this thread for after the loop's batch: one thread woken per batch, not two.
  void DeliverReadBatchLocked();
  static void DeliverEvents(void* batch);  // a DeliveredBatch, on the connection's queue
  std::shared_ptr<const xpc_handler_t> CurrentHandler();
  void DispatchOnQueue(dispatch_queue_t target, dispatch_block_t block);
  void DeliverReply(PendingReply& pending, xpc_object_t reply);
  bool TrySendQueuedLocked(int s, const OutgoingQueue::Item& item, int* error);
  // Hands an encoded record to the kernel at once where order allows, else queues a copy.
  void SendFrameLocked(const iovec* pieces, size_t count, size_t length, const FdList& fds, uint64_t reply_id);
  void QueueCopyLocked(const iovec* pieces, size_t count, size_t length, const FdList& fds, uint64_t reply_id);
  void DropFrameLocked(uint64_t reply_id, xpc_object_t error);  // counted; its reply fails with `error`
  void FlushQueue(std::unique_lock<OwnedMutex>& lock);          // loop thread; mu_ held by `lock`
  void WantWriteRoomLocked(bool want);                          // while records wait, and only then
  void SendQueuedLocked();                                      // a sender's share of the flushing
  void FailRepliesLocked(xpc_object_t error);
  void InvalidateLocked(XPCProtocolError why);
  void ConnectNow();  // loop thread
  void ReadMessages();
  void ReadRecords();  // ReadMessages without the delivery of what it read
  void AcceptPeers();
  void AcceptRendezvous();
  void HandleFrame(const uint8_t* bytes, size_t length, const int* fds, size_t fd_count);
  void HandleHangup();
  void CloseSocketLocked();
  void ApplySendBufferLocked(int s) const;
  // Grows the connection's SO_SNDBUF, when it was set, to hold a record of length bytes whole.
  void FitSendBufferLocked(size_t length);
  void RequestConnectLocked();
};

// The connection whose event or reply handler runs on this thread, or null.
xpc_connection_t CurrentDeliveryConnection();

}  // namespace pelkin::xpc
