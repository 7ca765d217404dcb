// The transport's I/O loop: a few threads that wait together on one epoll set (edge-triggered)
// holding every live socket. A thread woken by an event takes the loop's turn, reads and
// decodes what arrived, flushes outgoing queues whose socket has room, runs due timers and
// posted tasks, and performs every open, register and close of a connection's socket, so that
// no descriptor changes under a batch of events. Only the holder of the turn does any of that:
// "the loop thread" below means whichever thread holds it.
//
// Several threads wait so that the one an event wakes can also deliver what it read: after it
// has let go of the turn, it may run one connection's batch itself instead of waking a queue
// thread for it (see DeliverAfterBatch). A thread does so only while another waits on the set,
// so a slow handler never leaves the sockets unwatched.
//
// Connections that still have records to read after a bounded batch are served again before
// the loop sleeps, so one busy peer cannot starve the others.
#pragma once

#include <cstdint>
#include <functional>

namespace pelkin::xpc {

struct XPCConnection;

// Threads waiting on the loop's epoll set: one may deliver while the other watches. More would
// deliver for more connections at once, and each would warm an allocator arena of its own.
inline constexpr int kIoLoopThreads = 2;

class IoLoop {
public:
  static IoLoop& Get();

  // Runs the task on the loop thread (at once when called there is not allowed: always queued).
  void Post(std::function<void()> task);
  // True while the calling thread holds the loop's turn.
  bool IsLoopThread() const;

  // Loop thread only. Register takes a reference that Unregister gives back after the
  // current batch of events.
  void Register(XPCConnection* connection, int fd);
  void Unregister(XPCConnection* connection, int fd);
  // Any thread, with the connection's lock held so that the socket stays open. A socket is
  // registered with interest in room to write; that interest is kept only while records wait,
  // since each record the peer takes is otherwise an event that wakes the loop for nothing.
  void SetWriteInterest(XPCConnection* connection, int fd, bool want);
  void ScheduleTimer(XPCConnection* connection, unsigned delay_ms);
  void MarkReadable(XPCConnection* connection);

  // Loop thread only. Whether this thread may take one delivery to run once it has let go of
  // the turn: it has none yet, and another thread waits on the set meanwhile.
  bool CanDeliverAfterBatch() const;
  // Loop thread only, after CanDeliverAfterBatch said yes: `run(context)` runs on this thread
  // right after the current batch, without the turn.
  void DeliverAfterBatch(void (*run)(void*), void* context);

private:
  IoLoop();
  void Run();
  struct State;
  State* state_;
};

}  // namespace pelkin::xpc
