// The task's exception ports: a first-chance handler for the fault signals that reports each
// fault to the registered port and then lets the fault take its course.
//
// Registration (task_set_exception_ports) runs on ordinary threads under a mutex; the fault
// path reads only atomics and the saved dispositions, which are written while our handler is
// not installed for that signal, and it uses only async-signal-safe calls.
#include "port_table.h"

#include <mach/mig_errors.h>
#include <mach/task.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

using namespace pelkin::mach;

namespace {

constexpr exception_mask_t kSupportedMask = EXC_MASK_BAD_ACCESS | EXC_MASK_BAD_INSTRUCTION | EXC_MASK_ARITHMETIC;
constexpr mach_msg_id_t kRaiseRequestId = 2405;

// The mach_exception_raise request as its receiver sees it, with both codes.
#pragma pack(push, 4)
struct RaiseRequest {
  mach_msg_header_t head;
  mach_msg_body_t body;
  mach_msg_port_descriptor_t thread;
  mach_msg_port_descriptor_t task;
  NDR_record_t ndr;
  exception_type_t exception;
  mach_msg_type_number_t codeCount;
  int64_t code[2];
};
#pragma pack(pop)

struct FaultSignal {
  int signal;
  exception_type_t exception;
};
constexpr FaultSignal kFaultSignals[] = {
    {SIGSEGV, EXC_BAD_ACCESS},
    {SIGBUS, EXC_BAD_ACCESS},
    {SIGILL, EXC_BAD_INSTRUCTION},
    {SIGFPE, EXC_ARITHMETIC},
};

std::atomic<mach_port_t> gExceptionPorts[EXC_ARITHMETIC + 1];

struct SavedDisposition {
  struct sigaction replaced {};
  std::atomic<bool> installed{false};
};
SavedDisposition gSaved[NSIG];

std::mutex gRegistrationMutex;
std::atomic<int> gTraceFd{-1};

exception_type_t ExceptionOf(int signal) {
  for (const FaultSignal& fault : kFaultSignals) {
    if (fault.signal == signal) return fault.exception;
  }
  return 0;
}

// ---- Trace lines, formatted without the C library's formatter --------------------------------

struct Line {
  char text[160];
  size_t length = 0;
  void Add(const char* part) {
    while (*part != 0 && length < sizeof text) text[length++] = *part++;
  }
  void Add(int64_t value) {
    char digits[24];
    size_t count = 0;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Add("-");
    while (count > 0 && length < sizeof text) text[length++] = digits[--count];
  }
};

void Trace(exception_type_t exception, const mig_reply_error_t* reply) {
  int fd = gTraceFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  Line line;
  line.Add("exception ");
  line.Add(exception);
  line.Add(" request ");
  line.Add(int64_t{kRaiseRequestId});
  if (reply == nullptr) {
    line.Add(" reply none\n");
  } else {
    line.Add(" reply ");
    line.Add(int64_t{reply->Head.msgh_id});
    line.Add(" return ");
    line.Add(int64_t{reply->RetCode});
    line.Add("\n");
  }
  ssize_t ignored = write(fd, line.text, line.length);
  (void)ignored;
}

// ---- The fault path ----------------------------------------------------------------------------

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the reply on the reply port's receiving end; false when none comes.
bool AwaitReply(int fd, mig_reply_error_t* reply) {
  const int64_t deadline = MonotonicMs() + PELKIN_MACH_EXCEPTION_REPLY_TIMEOUT_MS;
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    ssize_t got = recv(fd, reply, sizeof *reply, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got >= static_cast<ssize_t>(sizeof(mach_msg_header_t));
  }
}

// Hands one fault to the exception port and waits for its answer.
void ReportFault(mach_port_t exceptionPort, exception_type_t exception, const siginfo_t* info) {
  const pid_t self = CurrentThreadId();
  mach_port_name_t replyName = MACH_PORT_NULL;
  int replyFd = -1;
  {
    PortUse port(exceptionPort);
    // The thread that serves the port cannot serve its own fault.
    if (!port || port->receiver.load(std::memory_order_acquire) == self) return;
    kern_return_t why = KERN_SUCCESS;
    replyName = AllocatePort(&why);
    if (replyName == MACH_PORT_NULL) return;
    PortUse reply(replyName);
    if (!reply) return;
    reply->sendOnceRights.fetch_add(1, std::memory_order_acq_rel);
    replyFd = reply->receiveFd;

    RaiseRequest request{};
    request.head.msgh_bits =
        MACH_MSGH_BITS_COMPLEX | MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, MACH_MSG_TYPE_PORT_SEND);
    request.head.msgh_size = sizeof request;
    request.head.msgh_remote_port = replyName;
    request.head.msgh_local_port = exceptionPort;
    request.head.msgh_id = kRaiseRequestId;
    request.body.msgh_descriptor_count = 2;
    request.thread.name = static_cast<mach_port_t>(self);
    request.thread.disposition = MACH_MSG_TYPE_PORT_SEND;
    request.thread.type = MACH_MSG_PORT_DESCRIPTOR;
    request.task.name = mach_task_self();
    request.task.disposition = MACH_MSG_TYPE_PORT_SEND;
    request.task.type = MACH_MSG_PORT_DESCRIPTOR;
    request.ndr = NDR_record;
    request.exception = exception;
    request.codeCount = 2;
    request.code[0] = info->si_code;
    request.code[1] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr));
    ssize_t sent;
    do {
      sent = send(port->sendFd, &request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) {
      DestroyPort(replyName);
      return;
    }
  }
  // The reply port stays in use (and its descriptor open) until it is destroyed below.
  PortUse reply(replyName);
  mig_reply_error_t answer{};
  bool answered = reply && AwaitReply(replyFd, &answer);
  Trace(exception, answered ? &answer : nullptr);
  DestroyPort(replyName);
}

void SetDefault(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

// What would have happened without us. A real fault returns to the faulting instruction,
// which faults again under the disposition set here; a sent signal is sent again.
void TakeCourse(int signal, siginfo_t* info, void* context, bool fault) {
  const struct sigaction& replaced = gSaved[signal].replaced;
  if (replaced.sa_flags & SA_SIGINFO || (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN)) {
    if (replaced.sa_flags & SA_RESETHAND) SetDefault(signal);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &replaced.sa_mask, &before);
    if (replaced.sa_flags & SA_SIGINFO) {
      replaced.sa_sigaction(signal, info, context);
    } else {
      replaced.sa_handler(signal);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  if (replaced.sa_handler == SIG_IGN && !fault) return;
  // The kernel does not let a fault be ignored: it ends the process as by default.
  SetDefault(signal);
  if (!fault) syscall(SYS_tgkill, getpid(), CurrentThreadId(), signal);
}

void FaultHandler(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  // Only the kernel sends a fault signal with a positive si_code; kill, raise, abort and
  // sigqueue give zero or less.
  const bool fault = info != nullptr && info->si_code > 0;
  exception_type_t exception = ExceptionOf(signal);
  if (fault && exception != 0) {
    mach_port_t port = gExceptionPorts[exception].load(std::memory_order_acquire);
    if (port != MACH_PORT_NULL) ReportFault(port, exception, info);
  }
  TakeCourse(signal, info, context, fault);
  errno = saved;
}

bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == FaultHandler;
}

void InstallLocked(int signal) {
  SavedDisposition& saved = gSaved[signal];
  if (saved.installed.load(std::memory_order_acquire)) return;
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0) return;
  if (!IsOurs(current)) saved.replaced = current;
  struct sigaction ours {};
  ours.sa_sigaction = FaultHandler;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  if (sigaction(signal, &ours, nullptr) == 0) saved.installed.store(true, std::memory_order_release);
}

void RestoreLocked(int signal) {
  SavedDisposition& saved = gSaved[signal];
  if (!saved.installed.load(std::memory_order_acquire)) return;
  struct sigaction current {};
  // A handler the process installed over ours since stays; it may still chain to ours, which
  // then passes the fault on to the disposition kept here.
  if (sigaction(signal, nullptr, &current) == 0 && IsOurs(current)) {
    sigaction(signal, &saved.replaced, nullptr);
  }
  saved.installed.store(false, std::memory_order_release);
}

// The registration's own send right.
void DropRegistrationRight(mach_port_t name) {
  PortUse port(name);
  if (port) TakeRight(port->sendRights);
}

}  // namespace

extern "C" kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t new_port,
                                                  exception_behavior_t behavior, thread_state_flavor_t new_flavor) {
  if (task != mach_task_self() || (mask & ~kSupportedMask) != 0) return KERN_INVALID_ARGUMENT;
  // Held to the end: the registrations' rights are added through it.
  PortUse port(new_port);
  if (new_port != MACH_PORT_NULL) {
    if (behavior != static_cast<exception_behavior_t>(EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES) ||
        new_flavor != THREAD_STATE_NONE) {
      return KERN_INVALID_ARGUMENT;
    }
    if (!port) return KERN_INVALID_NAME;
    if (port->sendRights.load(std::memory_order_acquire) == 0) return KERN_INVALID_RIGHT;
  }
  const int saved = errno;
  std::lock_guard lock(gRegistrationMutex);
  for (const FaultSignal& fault : kFaultSignals) {
    if ((mask & (1u << fault.exception)) == 0) continue;
    if (new_port != MACH_PORT_NULL) {
      InstallLocked(fault.signal);
    } else {
      RestoreLocked(fault.signal);
    }
  }
  for (exception_type_t exception = EXC_BAD_ACCESS; exception <= EXC_ARITHMETIC; ++exception) {
    if ((mask & (1u << exception)) == 0) continue;
    if (new_port != MACH_PORT_NULL) port->sendRights.fetch_add(1, std::memory_order_acq_rel);
    mach_port_t old = gExceptionPorts[exception].exchange(new_port, std::memory_order_acq_rel);
    if (old != MACH_PORT_NULL) DropRegistrationRight(old);
  }
  errno = saved;
  return KERN_SUCCESS;
}

extern "C" void pelkin_mach_set_exception_trace_fd(int fd) {
  gTraceFd.store(fd < 0 ? -1 : fd, std::memory_order_release);
}
