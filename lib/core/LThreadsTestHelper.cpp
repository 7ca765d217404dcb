// The helper program of the thread and lock tests: each subcommand is one role that a test
// needs in a process of its own. It reports on standard output, one line per step, and exits
// with 0 when its role went as expected.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <cstdlib>

#include "lib/core/LSystemLockMutex.h"
#include "lib/core/LThread.h"

namespace {

class PolicyThread final : public LThread {
public:
  std::atomic<int> nPolicy{-1};
  LSignalObject evAsk;
  LSignalObject evAnswered;

  ~PolicyThread() override { StopThreadAndWait(); }

protected:
  void ThreadMain() override {
    while (ProcessWaitSignalForever(evAsk) == kLWaitSignaled) {
      evAsk.Reset();
      sched_param parameters{};
      int policy = -1;
      pthread_getschedparam(pthread_self(), &policy, &parameters);
      nPolicy = policy & ~SCHED_RESET_ON_FORK;
      evAnswered.Signal();
    }
  }
};

// Priority 91 without the right to real-time scheduling: the fallback, reported as refused.
int PriorityFallback() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  PolicyThread thread;
  const int result = thread.Start(kLThreadPriorityTimeConstraint);
  thread.evAsk.Signal();
  if (!thread.evAnswered.WaitSignal(30000)) return 12;
  return result == EINVAL && thread.nPolicy.load() == SCHED_OTHER ? 0 : 11;
}

// Adds 1 to the number in FILE, N times, each under the named lock.
int LockCount(const char* name, const char* file, long times) {
  int fd = open(file, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 20;
  LProcessInterfaceVoid process;
  for (long i = 0; i < times; ++i) {
    LSystemLockMutexScope scope(process, name);
    if (!scope.IsLocked()) return 21;
    long value = 0;
    if (pread(fd, &value, sizeof value, 0) != sizeof value) return 22;
    ++value;
    if (pwrite(fd, &value, sizeof value, 0) != sizeof value) return 23;
  }
  close(fd);
  return 0;
}

// Takes the named lock, says so, and keeps it until killed.
int LockHold(const char* name) {
  LProcessInterfaceVoid process;
  LSystemLockMutexScope scope(process, name);
  if (!scope.IsLocked()) return 30;
  std::printf("held\n");
  std::fflush(stdout);
  LSignalObject never;
  never.WaitSignal(kLWaitForever);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROLE [ARGUMENTS]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "priority-fallback") == 0) return PriorityFallback();
  if (std::strcmp(argv[1], "lock-count") == 0 && argc == 5) {
    return LockCount(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
  }
  if (std::strcmp(argv[1], "lock-hold") == 0 && argc == 3) return LockHold(argv[2]);
  std::fprintf(stderr, "unknown role: %s\n", argv[1]);
  return 2;
}
