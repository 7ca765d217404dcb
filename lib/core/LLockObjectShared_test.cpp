/*
 * Drives the lock from one or more threads and checks who may hold it together. The counting tests
 * use plain variables that only the lock protects, so a lost update or an unequal pair shows that
 * two holders overlapped. In the multi-threaded tests a watchdog is created before the threads
 * start, so that it also covers their joins.
 */
#include "lib/core/LLockObjectShared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/core/LThreadsTestSupport.h"

namespace {

using lthreads_test::ElapsedSince;
using Clock = std::chrono::steady_clock;

// Ends the process with a message when `done` is not set in time: a deadlock fails the test
// instead of hanging it.
class Watchdog {
public:
  explicit Watchdog(unsigned ms)
      : thWatch([this, ms] {
          if (!evDone.WaitSignal(ms)) {
            std::fprintf(stderr, "watchdog: no progress within %u ms (deadlock)\n", ms);
            // _Exit runs no destructors: stuck threads could not be joined, so a normal unwinding
            // would hang as well.
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    evDone.Signal();
    thWatch.join();
  }

private:
  // Declared before the thread, which starts in the initialiser list and waits on it at once.
  LSignalObject evDone;
  std::thread thWatch;
};

TEST(LLockObjectShared, ExclusiveWithoutSharedHoldersIsAtOnce) {
  LLockObjectShared lock;
  auto start = Clock::now();
  lock.LockExclusive();
  lock.UnlockExclusive();
  lock.LockShared();
  lock.UnlockShared();
  lock.LockExclusive();
  // Downgrading sets the shared count to 1; the upgrade takes it back to 0 and so returns without
  // waiting.
  lock.DowngradeLock();
  lock.UpgradeLock();
  lock.UnlockExclusive();
  EXPECT_LT(ElapsedSince(start).count(), 1000);
}

TEST(LLockObjectShared, AnUpgradeWaitsForTheOtherSharedHolder) {
  Watchdog watchdog(60000);
  LLockObjectShared lock;
  lock.LockShared();
  std::atomic<bool> upgraded{false};
  LSignalObject otherHolds, otherMayLeave;
  std::thread other([&] {
    lock.LockShared();
    otherHolds.Signal();
    otherMayLeave.WaitSignal(kLWaitForever);
    // This thread still counts as a shared holder, so the upgrade cannot have finished, whether or
    // not it has begun.
    EXPECT_FALSE(upgraded.load());
    lock.UnlockShared();
  });
  otherHolds.WaitSignal(kLWaitForever);
  otherMayLeave.Signal();
  lock.UpgradeLock();
  upgraded = true;
  lock.UnlockExclusive();
  other.join();
}

TEST(LLockObjectShared, TwoUpgradersNeverDeadlock) {
  Watchdog watchdog(120000);
  LLockObjectShared lock;
  long counter = 0;
  auto upgrader = [&] {
    for (int i = 0; i < 10000; ++i) {
      lock.LockShared();
      lock.UpgradeLock();
      ++counter;
      lock.UnlockExclusive();
    }
  };
  std::thread a(upgrader), b(upgrader);
  a.join();
  b.join();
  EXPECT_EQ(counter, 20000);
}

// Readers never see a writer's section half done; writers never overlap.
TEST(LLockObjectShared, SharedAndExclusiveHoldersExcludeEachOther) {
  Watchdog watchdog(120000);
  LLockObjectShared lock;
  long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.LockShared();
        if (a != b) ++torn;
        lock.UnlockShared();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        if (t == 0) {
          lock.LockExclusive();
        } else {
          // Another writer may get in between these two calls, so a value read before the upgrade
          // could be stale after it.
          lock.LockShared();
          lock.UpgradeLock();
        }
        ++a;
        ++b;
        if (i % 2 == 0) {
          lock.DowngradeLock();
          // The downgrade raises the shared count before it releases the mutex, so no writer can
          // slip in before this comparison.
          if (a != b) ++torn;
          lock.UnlockShared();
        } else {
          lock.UnlockExclusive();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 10000);
}

}  // namespace
