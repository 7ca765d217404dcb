// What a connection has read from its socket (or accepted) but its handler has not run yet,
// held against the connection's caps, and whether its reader stopped for them.
//
// The I/O loop thread adds what it reads and asks before each read whether to stop; the
// connection's serial queue takes away what each handler has finished with and learns when a
// stopped reader may go on. A stopped reader is woken exactly once: either the loop sees the
// room made while it was stopping, or the queue sees that it stopped. Lock-free, so that
// delivering a message never waits for the loop or a sender.
#pragma once

#include <atomic>
#include <cstddef>

namespace pelkin::xpc {

class IncomingBacklog {
public:
  struct Caps {
    size_t events;
    size_t bytes;
    size_t descriptors;
  };
  explicit IncomingBacklog(Caps caps) : caps_(caps) {}
  IncomingBacklog(const IncomingBacklog&) = delete;
  IncomingBacklog& operator=(const IncomingBacklog&) = delete;

  // Loop thread only.
  void Add(size_t bytes, size_t descriptors);
  // True when a cap is reached: the reader stops until a Remove answers true.
  bool StopReading();
  // How many records, of at most `record_bytes` and `record_descriptors` each, may be read
  // at once (1 to `most`) so that the caps hold as if each were asked for by itself: all but
  // the last of them could not reach a cap.
  size_t ReadAllowance(size_t most, size_t record_bytes, size_t record_descriptors) const;

  // The connection's queue, after a handler ran: true when the reader had stopped and the
  // backlog is down to half of every cap, so that the reader must be woken (once per stop).
  bool Remove(size_t bytes, size_t descriptors);

  size_t Events() const { return events_.load(std::memory_order_relaxed); }

private:
  bool AtCap() const;
  bool DownToHalf() const;

  const Caps caps_;
  std::atomic<size_t> events_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> descriptors_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace pelkin::xpc
