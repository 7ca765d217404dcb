// The timeouts that reach poll. This test program puts its own poll in front of the C
// library's, so the library's waits can be watched without waiting days for them.
#include "lib/core/LPollWait.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/core/LSignalObject.h"

namespace {

std::atomic<pid_t> gRecordedThread{0};
std::mutex gRecordedMutex;
std::vector<int> gRecordedTimeouts;
LSignalObject* gEnteredPoll = nullptr;

using PollFunction = int (*)(pollfd*, nfds_t, int);

}  // namespace

extern "C" int poll(pollfd* entries, nfds_t count, int timeout) {
  static const auto real = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  if (static_cast<pid_t>(syscall(SYS_gettid)) == gRecordedThread.load()) {
    {
      std::lock_guard<std::mutex> lock(gRecordedMutex);
      gRecordedTimeouts.push_back(timeout);
    }
    if (gEnteredPoll != nullptr) gEnteredPoll->Signal();
  }
  return real(entries, count, timeout);
}

namespace {

class Recording {
public:
  Recording() {
    std::lock_guard<std::mutex> lock(gRecordedMutex);
    gRecordedTimeouts.clear();
    gRecordedThread.store(static_cast<pid_t>(syscall(SYS_gettid)));
  }
  ~Recording() { gRecordedThread.store(0); }
  std::vector<int> Timeouts() {
    std::lock_guard<std::mutex> lock(gRecordedMutex);
    return gRecordedTimeouts;
  }
};

TEST(LPollWait, SliceIsRoundedUpAndNeverNegative) {
  struct Case {
    uint64_t leftNs;
    int slice;
  } cases[] = {
      {0, 0},
      {1, 1},
      {1000000, 1},
      {1000001, 2},
      {2147483647ull * 1000000ull, INT_MAX},
      {2147483648ull * 1000000ull, INT_MAX},
      {0xFFFFFFFEull * 1000000ull, INT_MAX},
      {UINT64_MAX, INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(LPollSliceMs(c.leftNs), c.slice) << c.leftNs;
}

// Each wait is ended by a set made once the wait is inside poll, and the first timeout that
// poll saw is checked: finite waits never reach it as a negative (endless) time.
TEST(LPollWait, LongFiniteWaitsReachPollAsFiniteTimes) {
  struct Case {
    unsigned ms;
    int firstTimeout;
  } cases[] = {
      {kLWaitForever, -1},
      {0x7FFFFFFFu, 0x7FFFFFFF},
      {0x80000000u, INT_MAX},
      {0xFFFFFFFEu, INT_MAX},
  };
  for (const Case& c : cases) {
    LSignalObject event;
    LSignalObject entered;
    gEnteredPoll = &entered;
    std::thread setter([&] {
      entered.WaitSignal(kLWaitForever);
      event.Signal();
    });
    bool woke;
    std::vector<int> timeouts;
    {
      Recording recording;
      woke = event.WaitSignal(c.ms);
      timeouts = recording.Timeouts();
    }
    setter.join();
    gEnteredPoll = nullptr;
    EXPECT_TRUE(woke) << c.ms;
    ASSERT_FALSE(timeouts.empty()) << c.ms;
    EXPECT_EQ(timeouts.front(), c.firstTimeout) << c.ms;
  }
}

TEST(LPollWait, ZeroWaitPollsOnceWithoutWaiting) {
  LSignalObject event;
  std::vector<int> timeouts;
  {
    Recording recording;
    EXPECT_FALSE(event.WaitSignal(0));
    timeouts = recording.Timeouts();
  }
  EXPECT_EQ(timeouts, std::vector<int>{0});
}

}  // namespace
