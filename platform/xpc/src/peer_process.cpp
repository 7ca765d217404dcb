#include "peer_process.h"

#include <xpc/xpc.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelkin::xpc {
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

// The inode of the socket at the other end of `socket`, from the kernel's socket diagnostics;
// 0 when there is none any more (the peer has closed it) or it cannot be told.
unsigned long PeerSocketInode(int socket) {
  struct stat st;
  if (::fstat(socket, &st) != 0) return 0;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return 0;
  struct {
    nlmsghdr header;
    unix_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_UNIX;
  request.body.udiag_states = ~0u;
  request.body.udiag_ino = static_cast<__u32>(st.st_ino);
  request.body.udiag_show = UDIAG_SHOW_PEER;
  request.body.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  unsigned long peer = 0;
  alignas(nlmsghdr) char reply[8192];
  if (::send(nl, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    ssize_t n = ::recv(nl, reply, sizeof reply, 0);
    auto* header = reinterpret_cast<nlmsghdr*>(reply);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
      int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      for (auto* attribute = reinterpret_cast<rtattr*>(message + 1); RTA_OK(attribute, left);
           attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
          peer = *static_cast<const __u32*>(RTA_DATA(attribute));
        }
      }
    }
  }
  ::close(nl);
  return peer;
}

// A process holding a great many descriptors is looked at this far and no further.
constexpr int kMaxDescriptorsLookedAt = 65536;

// Whether process `pid` has the socket `inode` open.
bool ProcessHoldsSocket(pid_t pid, unsigned long inode) {
  if (inode == 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* folder = ::opendir(path);
  if (folder == nullptr) return false;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
  bool found = false;
  int looked = 0;
  for (dirent* entry = ::readdir(folder); entry != nullptr && !found && looked < kMaxDescriptorsLookedAt;
       entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    ++looked;
    char target[64];
    ssize_t length = ::readlinkat(::dirfd(folder), entry->d_name, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    found = std::strcmp(target, wanted) == 0;
  }
  ::closedir(folder);
  return found;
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
  // Taken only when this process can have been the one that connected: it had started by
  // the accept, and it holds the other end of this very socket. A process that took over the
  // pid of one that connected and went holds no such socket.
  unsigned long long started = 0;
  if (!StartTicks(pid, &started) || started > accepted || !ProcessHoldsSocket(pid, PeerSocketInode(socket))) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

}  // namespace pelkin::xpc

bool xpc_peer_pidfd_from_socket() {
  if (!pelkin::xpc::gUseSocketPidfd.load()) return false;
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

void xpc_testing_use_socket_pidfd(bool use) { pelkin::xpc::gUseSocketPidfd = use; }
