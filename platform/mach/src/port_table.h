// The process's ports: a fixed table that the fault path can use from a signal handler.
//
// Each live port is a SOCK_SEQPACKET socket pair (one message per packet, never split): the
// receive right reads one end, senders write the other. Entries are reference counted: the
// receive right holds one reference, and every operation holds one while it uses the
// descriptors, so that a port destroyed meanwhile keeps its descriptors until the last user
// is done (a descriptor number is never reused under a thread that still uses it). Nothing
// here allocates memory or takes a lock.
#pragma once

#include <mach/port.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace pelkin::mach {

struct Port {
  std::atomic<uint32_t> state{0};  // PortState
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> references{0};
  std::atomic<uint32_t> sendRights{0};
  std::atomic<uint32_t> sendOnceRights{0};
  std::atomic<pid_t> owner{0};
  // The last thread that received from the port: the thread that serves it.
  std::atomic<pid_t> receiver{0};
  int receiveFd = -1;
  int sendFd = -1;
};

// A port in use by the caller; released on destruction.
class PortUse {
public:
  explicit PortUse(mach_port_name_t name);
  ~PortUse();
  PortUse(const PortUse&) = delete;
  PortUse& operator=(const PortUse&) = delete;

  explicit operator bool() const { return port != nullptr; }
  Port* operator->() const { return port; }

private:
  Port* port;
};

// A new port and its name, or MACH_PORT_NULL (kern_return_t in *why).
mach_port_name_t AllocatePort(kern_return_t* why);
// Ends a live port: later uses fail, a waiting receiver wakes, queued messages are destroyed.
bool DestroyPort(mach_port_name_t name);
// Decrements a right count when it is not zero.
bool TakeRight(std::atomic<uint32_t>& count);

pid_t CurrentThreadId();

}  // namespace pelkin::mach
