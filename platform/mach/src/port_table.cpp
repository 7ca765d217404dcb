// Ports of this process, the task port and the NDR record.
#include "port_table.h"

#include <mach/mig_errors.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelkin::mach {
namespace {

// An entry goes from free to claimed, live, dead and back to free. Claimed keeps other allocators
// out while the fields are filled; dead lasts until the last reference is gone.
enum PortState : uint32_t { kFree = 0, kClaimed = 1, kLive = 2, kDead = 3 };

// Names are index + 1 in the low 16 bits and a generation in the high 16, so that a stale
// name of a reused entry names nothing.
constexpr uint32_t kIndexBits = 16;
static_assert(PELKIN_MACH_PORT_MAX < (1u << kIndexBits));

Port gPorts[PELKIN_MACH_PORT_MAX];

// Index 4 with generation 3 gives 0x00030005. The low half is never 0, so no port is named
// MACH_PORT_NULL.
mach_port_name_t NameOf(uint32_t index, uint32_t generation) {
  return ((generation & 0xFFFFu) << kIndexBits) | (index + 1);
}

void Release(Port* port) {
  if (port->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  close(port->receiveFd);
  close(port->sendFd);
  port->receiveFd = port->sendFd = -1;
  // Freed last: if AllocatePort could claim the entry earlier, the line above might overwrite its
  // new descriptors.
  port->state.store(kFree, std::memory_order_release);
}

Port* Acquire(mach_port_name_t name) {
  // MACH_PORT_NULL wraps round to 0xFFFFFFFF here and fails the range check, so it needs no test
  // of its own.
  uint32_t index = (name & ((1u << kIndexBits) - 1)) - 1;
  if (index >= PELKIN_MACH_PORT_MAX) return nullptr;
  Port* port = &gPorts[index];
  uint32_t references = port->references.load(std::memory_order_acquire);
  do {
    // A count of 0 is never raised, since the entry may be closing or not yet filled in; a plain
    // fetch_add would revive it.
    if (references == 0) return nullptr;
  } while (!port->references.compare_exchange_weak(references, references + 1, std::memory_order_acq_rel));
  // A parent's ports are no ports of a forked child, though it inherited their descriptors.
  if (port->state.load(std::memory_order_acquire) != kLive ||
      NameOf(index, port->generation.load(std::memory_order_acquire)) != name ||
      port->owner.load(std::memory_order_relaxed) != getpid()) {
    // The name is checked only once a reference is held, because from then on the entry cannot be
    // reused for another port.
    Release(port);
    return nullptr;
  }
  return port;
}

// Each queued message's reply port dies with it, so that its sender stops waiting.
void DestroyQueuedMessages(int fd) {
  mach_msg_header_t header;
  for (;;) {
    ssize_t got = recv(fd, &header, sizeof header, MSG_DONTWAIT | MSG_TRUNC);
    if (got <= 0) return;
    if (static_cast<size_t>(got) >= sizeof header &&
        MACH_MSGH_BITS_REMOTE(header.msgh_bits) == MACH_MSG_TYPE_PORT_SEND_ONCE) {
      // Send and ReportFault put the reply port in the remote field. A faulting thread waiting in
      // AwaitReply is woken by this and goes on without an answer.
      DestroyPort(header.msgh_remote_port);
    }
  }
}

}  // namespace

PortUse::PortUse(mach_port_name_t name) : port(Acquire(name)) {}
PortUse::~PortUse() {
  if (port != nullptr) Release(port);
}

mach_port_name_t AllocatePort(kern_return_t* why) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    *why = KERN_RESOURCE_SHORTAGE;
    return MACH_PORT_NULL;
  }
  for (uint32_t index = 0; index < PELKIN_MACH_PORT_MAX; ++index) {
    Port& port = gPorts[index];
    uint32_t expected = kFree;
    // Several threads may scan at once; the one that moves the state away from free owns the
    // entry, and the others try the next.
    if (!port.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
    uint32_t generation = port.generation.load(std::memory_order_relaxed) + 1;
    // A generation with a low half of 0 is skipped: 0xFFFF is followed by 0x10001.
    if ((generation & 0xFFFFu) == 0) ++generation;
    port.generation.store(generation, std::memory_order_relaxed);
    port.receiveFd = fds[0];
    port.sendFd = fds[1];
    port.sendRights.store(0, std::memory_order_relaxed);
    port.sendOnceRights.store(0, std::memory_order_relaxed);
    port.owner.store(getpid(), std::memory_order_relaxed);
    port.receiver.store(0, std::memory_order_relaxed);
    // This first reference belongs to the receive right. The release stores follow the fields, so
    // that Acquire sees them filled once it finds the port live.
    port.references.store(1, std::memory_order_release);
    port.state.store(kLive, std::memory_order_release);
    return NameOf(index, generation);
  }
  close(fds[0]);
  close(fds[1]);
  *why = KERN_NO_SPACE;
  return MACH_PORT_NULL;
}

bool DestroyPort(mach_port_name_t name) {
  Port* port = Acquire(name);
  if (port == nullptr) return false;
  uint32_t expected = kLive;
  // Of several destroyers only one gets past this, so the receive right's reference is dropped
  // once.
  if (!port->state.compare_exchange_strong(expected, kDead, std::memory_order_acq_rel)) {
    Release(port);
    return false;
  }
  // Shutting the receiving end wakes a thread blocked on it and makes every later send fail;
  // what was queued before is destroyed here (or still taken by the woken receiver).
  shutdown(port->receiveFd, SHUT_RDWR);
  DestroyQueuedMessages(port->receiveFd);
  Release(port);  // this call's
  Release(port);  // the receive right's
  return true;
}

bool TakeRight(std::atomic<uint32_t>& count) {
  uint32_t value = count.load(std::memory_order_acquire);
  do {
    // Tested again after each failed exchange, which reloads the value; two takers of the last
    // right cannot both succeed, and the count never wraps below 0.
    if (value == 0) return false;
  } while (!count.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel));
  return true;
}

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace pelkin::mach

using namespace pelkin::mach;

// Little-endian integers, ASCII characters, IEEE floats.
extern "C" const NDR_record_t NDR_record = {0, 0, 0, 0, 1, 0, 0, 0};

// The value is the process id, so one kept across a fork no longer matches in the child and the
// calls below refuse it.
extern "C" mach_port_t mach_task_self(void) { return static_cast<mach_port_t>(getpid()); }

extern "C" kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name) {
  if (task != mach_task_self() || name == nullptr) return KERN_INVALID_ARGUMENT;
  if (right != MACH_PORT_RIGHT_RECEIVE) return KERN_INVALID_VALUE;
  int saved = errno;
  kern_return_t why = KERN_SUCCESS;
  *name = AllocatePort(&why);
  errno = saved;
  return *name == MACH_PORT_NULL ? why : KERN_SUCCESS;
}

extern "C" kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                                mach_msg_type_name_t right) {
  if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
  if (right != MACH_MSG_TYPE_MAKE_SEND || poly != name) return KERN_INVALID_VALUE;
  PortUse port(name);
  if (!port) return KERN_INVALID_NAME;
  port->sendRights.fetch_add(1, std::memory_order_acq_rel);
  return KERN_SUCCESS;
}

extern "C" kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
  if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
  PortUse port(name);
  if (!port) return KERN_INVALID_NAME;
  // One call gives up one right, send rights first. With one of each kind, two calls succeed and a
  // third returns KERN_INVALID_RIGHT; the port itself stays live.
  if (TakeRight(port->sendRights) || TakeRight(port->sendOnceRights)) return KERN_SUCCESS;
  return KERN_INVALID_RIGHT;
}

extern "C" kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                            mach_port_delta_t delta) {
  if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
  // Giving up the receive right is the only change supported, and it ends the port even when send
  // rights remain.
  if (right != MACH_PORT_RIGHT_RECEIVE || delta != -1) return KERN_INVALID_VALUE;
  int saved = errno;
  bool destroyed = DestroyPort(name);
  errno = saved;
  return destroyed ? KERN_SUCCESS : KERN_INVALID_NAME;
}
