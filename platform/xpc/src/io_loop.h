// The transport's I/O loop: one thread per process that waits on every live socket with epoll
// (edge-triggered), reads and decodes what arrives, flushes outgoing queues when a socket
// becomes writable, runs retry timers, and performs every open, register and close of a
// connection's socket, so that no descriptor changes under a batch of events.
//
// Connections that still have records to read after a bounded batch are served again before
// the loop sleeps, so one busy peer cannot starve the others.
#pragma once

#include <cstdint>
#include <functional>

namespace xpc_internal {

struct XPCConnection;

class IoLoop {
public:
  static IoLoop& Get();

  // Runs the task on the loop thread (at once when called there is not allowed: always queued).
  void Post(std::function<void()> task);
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

private:
  IoLoop();
  void Run();
  struct State;
  State* state_;
};

}  // namespace xpc_internal
