#include "peer_process.h"

#include <xpc/xpc.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace xpc_internal {
namespace {

std::atomic<bool> gUseSocketPidfd{true};

// Clock ticks since boot, the unit of a process's start time in /proc/PID/stat.
unsigned long long BootTicksNow() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(hz) +
         static_cast<unsigned long long>(now.tv_nsec) / (1000000000ULL / static_cast<unsigned long long>(hz));
}

// Field 22 of /proc/PID/stat, read after the command name (which may hold spaces and ')').
bool StartTicks(pid_t pid, unsigned long long* ticks) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return false;
  // After ") " come field 3 (state) and onwards; the start time is field 22.
  int field = 2;
  for (++p; *p != '\0' && field < 21; ++p) {
    if (*p == ' ') ++field;
  }
  return std::sscanf(p, "%llu", ticks) == 1;
}

}  // namespace

int OpenPeerPidfd(int socket, pid_t pid) {
  const unsigned long long accepted = BootTicksNow();
  if (gUseSocketPidfd.load(std::memory_order_relaxed)) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
      fcntl(pidfd, F_SETFD, FD_CLOEXEC);
      return pidfd;
    }
  }
  if (pid <= 0) return -1;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  unsigned long long started = 0;
  if (!StartTicks(pid, &started) || started > accepted) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

}  // namespace xpc_internal

bool xpc_peer_pidfd_from_socket() {
  if (!xpc_internal::gUseSocketPidfd.load()) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  const bool available = getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0;
  if (pidfd >= 0) ::close(pidfd);
  ::close(pair[0]);
  ::close(pair[1]);
  return available;
}

void xpc_testing_use_socket_pidfd(bool use) { xpc_internal::gUseSocketPidfd = use; }
