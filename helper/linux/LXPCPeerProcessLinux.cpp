// The peer's process on Linux: the pidfd's fdinfo for the pid it names, /proc/<pid>/exe for
// the program, a signal 0 through the pidfd for liveness, and the kernel's pid_max.
#include "helper/LXPCPeerCheck.h"
#include "helper/LXPCPeerProcess.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel's ceiling for pid_max on 64-bit systems (PID_MAX_LIMIT).
constexpr long kPidMaxLimit = 4L * 1024 * 1024;

class FileCloser {
public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

}  // namespace

long LXPCPeerPidOfHandle(int pidfd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return LONG_MIN;
  long pid = LONG_MIN;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "Pid:", 4) == 0) {
      char* end = nullptr;
      long value = std::strtol(line + 4, &end, 10);
      if (end != line + 4) pid = value;
      break;
    }
  }
  std::fclose(file);
  return pid;
}

// A process we may not signal still exists (EPERM comes after the lookup; a gone one answers
// ESRCH).
bool LXPCPeerHandleIsLive(int pidfd) {
  long result = syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0);
  return result == 0 || errno == EPERM;
}

LXPCPeerProgram LXPCReadPeerProgram(long pid) {
  LXPCPeerProgram program;
  char dir[32];
  std::snprintf(dir, sizeof dir, "/proc/%ld", pid);
  FileCloser proc(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  program.bStatted = proc.get() >= 0 && ::fstatat(proc.get(), "exe", &program.stExecutable, 0) == 0;
  char target[4096];
  ssize_t length = proc.get() >= 0 ? ::readlinkat(proc.get(), "exe", target, sizeof target - 1) : -1;
  if (length > 0) program.sPath.assign(target, static_cast<size_t>(length));
  return program;
}

long LXPCReadPidMax() {
  FILE* file = std::fopen("/proc/sys/kernel/pid_max", "re");
  if (file == nullptr) return kPidMaxLimit;
  long value = 0;
  bool ok = std::fscanf(file, "%ld", &value) == 1 && value > 1;
  std::fclose(file);
  return ok ? value : kPidMaxLimit;
}
