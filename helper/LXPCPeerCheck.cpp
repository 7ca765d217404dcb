// The peer check over Linux process handles: the pidfd that SO_PEERPIDFD gives, its fdinfo
// for the pid it names, /proc/<pid>/exe for the program, and a signal 0 through the pidfd to
// confirm that the process looked at was still the one that connected.
#include "helper/LXPCPeerCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// The pid the pidfd names in our pid namespace: > 0 while the process runs (or is a zombie),
// -1 once it has been reaped, 0 when it is outside our namespace; LONG_MIN on failure.
long PidOfPidfd(int pidfd) {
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

// True while the process the pidfd names has not been reaped. A process we may not signal
// still exists (EPERM comes after the lookup; a gone one answers ESRCH).
bool PidfdStillNamesLiveProcess(int pidfd) {
  long result = syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0);
  return result == 0 || errno == EPERM;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

const char* LXPCPeerVerdictText(LXPCPeerVerdict verdict) {
  switch (verdict) {
    case LXPCPeerVerdict::Accepted: return "accepted";
    case LXPCPeerVerdict::PidOutOfRange: return "process id out of range";
    case LXPCPeerVerdict::UserNotAllowed: return "user not allowed";
    case LXPCPeerVerdict::NoProcessHandle: return "no process handle from the socket";
    case LXPCPeerVerdict::ProcessGone: return "process has ended";
    case LXPCPeerVerdict::IdentityMismatch: return "process handle and credentials disagree";
    case LXPCPeerVerdict::ExecutableUnreadable: return "executable cannot be read";
    case LXPCPeerVerdict::ExecutableNotAllowed: return "executable not allowed";
  }
  return "unknown";
}

bool LXPCPidInRange(long pid, long pidMax) { return pid >= 1 && pid < pidMax; }

long LXPCReadPidMax() {
  FILE* file = std::fopen("/proc/sys/kernel/pid_max", "re");
  if (file == nullptr) return kPidMaxLimit;
  long value = 0;
  bool ok = std::fscanf(file, "%ld", &value) == 1 && value > 1;
  std::fclose(file);
  return ok ? value : kPidMaxLimit;
}

bool LXPCIsTrustedExecutable(const char* path, std::string* why) {
  auto fail = [&](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (path == nullptr || path[0] != '/') return fail("not an absolute path");
  struct stat st;
  if (::stat(path, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail("not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("writable by group or others");
  return true;
}

LXPCPeerReport LXPCCheckPeer(const LXPCPeerRequirement& requirement, const LXPCPeerFacts& peer) {
  LXPCPeerReport report;
  auto verdict = [&](LXPCPeerVerdict v) {
    report.eVerdict = v;
    return report;
  };
  if (!LXPCPidInRange(peer.nPid, LXPCReadPidMax())) return verdict(LXPCPeerVerdict::PidOutOfRange);
  if (!requirement.arUsers.empty()) {
    bool known = false;
    for (uid_t uid : requirement.arUsers) known = known || uid == peer.nUid;
    if (!known) return verdict(LXPCPeerVerdict::UserNotAllowed);
  }
  if (peer.nPidfd < 0) return verdict(LXPCPeerVerdict::NoProcessHandle);

  long pid = PidOfPidfd(peer.nPidfd);
  if (pid == LONG_MIN) return verdict(LXPCPeerVerdict::NoProcessHandle);
  if (pid == -1) return verdict(LXPCPeerVerdict::ProcessGone);
  if (pid != peer.nPid) return verdict(LXPCPeerVerdict::IdentityMismatch);

  // Everything below is read through /proc/<pid>, which is only the peer's for as long as
  // the pidfd's process has not been reaped; the liveness test afterwards settles that.
  char dir[32];
  std::snprintf(dir, sizeof dir, "/proc/%ld", pid);
  FileCloser proc(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat exe;
  bool statted = proc.get() >= 0 && ::fstatat(proc.get(), "exe", &exe, 0) == 0;
  char target[4096];
  ssize_t length = proc.get() >= 0 ? ::readlinkat(proc.get(), "exe", target, sizeof target - 1) : -1;
  if (!PidfdStillNamesLiveProcess(peer.nPidfd)) return verdict(LXPCPeerVerdict::ProcessGone);
  if (length > 0) report.sExecutable.assign(target, static_cast<size_t>(length));
  if (!statted) return verdict(LXPCPeerVerdict::ExecutableUnreadable);

  for (const std::string& allowed : requirement.arExecutables) {
    struct stat st;
    if (!LXPCIsTrustedExecutable(allowed.c_str(), nullptr) || ::stat(allowed.c_str(), &st) != 0) continue;
    if (SameFile(st, exe)) return verdict(LXPCPeerVerdict::Accepted);
  }
  return verdict(LXPCPeerVerdict::ExecutableNotAllowed);
}
