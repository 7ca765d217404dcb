#include "lib/core/LSystemLockMutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/LThreadsTestChild.h"
#include "lib/core/LThreadsTestSupport.h"

namespace {

using lthreads_test::ChildProgram;
using lthreads_test::ElapsedSince;
using Clock = std::chrono::steady_clock;

// A lock name of this run only; the key depends most on the name's last characters, so the
// process id goes last. The set is removed when the test ends.
class PrivateLockName {
public:
  PrivateLockName() {
    static std::atomic<int> counter{0};
    sName = "lthreads-" + std::to_string(counter++) + "-" + std::to_string(getpid());
    RemoveSet();
  }
  ~PrivateLockName() { RemoveSet(); }
  const char* Name() const { return sName.c_str(); }
  int32_t Key() const { return LSystemLockMutex::KeyFromName(sName.c_str()); }
  void RemoveSet() const {
    int id = semget(Key(), 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }

private:
  std::string sName;
};

TEST(LSystemLockMutex, KeyFromName) {
  struct Case {
    const char* name;
    int32_t key;
  } cases[] = {
      {"", 11223},
      {nullptr, 11223},
      {"A", 359201},
      {"AB", 359201 * 32 + 66},
      // A byte above 127 counts as negative.
      {"\xff", 11223 * 32 - 1},
      // Long names wrap in 32 bits: only the last characters tell apart.
      {"0123456789abcdefgh", LSystemLockMutex::KeyFromName("xyz0123456789abcdefgh")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LSystemLockMutex::KeyFromName(c.name), c.key) << (c.name ? c.name : "(null)");
  }
}

TEST(LSystemLockMutex, ABusyLockIsRefusedAfterItsTimeAndAScopeGivesItBack) {
  PrivateLockName name;
  LProcessInterfaceVoid process;
  {
    LSystemLockMutexScope held(process, name.Name());
    ASSERT_TRUE(held.IsLocked());
    LSystemLockMutex other(name.Key());
    auto start = Clock::now();
    EXPECT_FALSE(other.Lock(25));
    EXPECT_GE(ElapsedSince(start).count(), 30) << "three sleeps of 10 ms";
    start = Clock::now();
    EXPECT_FALSE(other.Lock(0));
    EXPECT_GE(ElapsedSince(start).count(), 10);
  }
  LSystemLockMutex again(name.Key());
  EXPECT_TRUE(again.Lock(0));
  EXPECT_TRUE(again.Unlock());
}

// A scope that was stopped before it got the lock gives nothing back.
TEST(LSystemLockMutex, AStoppedScopeLeavesTheHoldersLockAlone) {
  PrivateLockName name;
  ChildProgram holder({"lock-hold", name.Name()});
  ASSERT_EQ(holder.ReadLine(), "held");
  struct Stopped final : LProcessInterface {
    bool IsToStop() override { return true; }
    bool ProcessWait(unsigned) override { return true; }
    int ProcessWaitSignal(LSignalObjectRef, unsigned) override { return kLWaitStopRequested; }
    int ProcessWaitSignalObjectGroup(LSignalObjectGroup&, unsigned) override { return kLWaitStopRequested; }
  } stopped;
  {
    LSystemLockMutexScope scope(stopped, name.Name());
    EXPECT_FALSE(scope.IsLocked());
  }
  LSystemLockMutex probe(name.Key());
  EXPECT_FALSE(probe.Lock(0)) << "the holder's lock was given away";
}

TEST(LSystemLockMutex, FourProcessesAddingUnderTheLockLoseNothing) {
  PrivateLockName name;
  lthreads_test::TempFolder folder;
  const std::string file = folder.Path() + "/count";
  {
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    long zero = 0;
    ASSERT_EQ(write(fd, &zero, sizeof zero), static_cast<ssize_t>(sizeof zero));
    close(fd);
  }
  std::vector<std::unique_ptr<ChildProgram>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(
        std::make_unique<ChildProgram>(std::initializer_list<std::string>{"lock-count", name.Name(), file, "10000"}));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  long total = 0;
  ASSERT_EQ(read(fd, &total, sizeof total), static_cast<ssize_t>(sizeof total));
  close(fd);
  EXPECT_EQ(total, 40000);
}

TEST(LSystemLockMutex, TheLockOfAKilledHolderComesBackAtOnce) {
  PrivateLockName name;
  ChildProgram holder({"lock-hold", name.Name()});
  ASSERT_EQ(holder.ReadLine(), "held");
  LSystemLockMutex waiter(name.Key());
  EXPECT_FALSE(waiter.Lock(0));
  holder.Kill();
  holder.Wait();
  auto start = Clock::now();
  EXPECT_TRUE(waiter.Lock(5000));
  EXPECT_LT(ElapsedSince(start).count(), 1000);
  EXPECT_TRUE(waiter.Unlock());
}

// Another process removes the set: timed and endless lockers make or open the key's set
// afresh and really hold it when they say so.
TEST(LSystemLockMutex, ASetRemovedByAnotherProcessIsRecoveredFrom) {
  PrivateLockName name;
  LSystemLockMutex early(name.Key());
  ASSERT_GE(early.GetSetId(), 0);
  const int oldId = early.GetSetId();

  ChildProgram holder({"lock-hold", name.Name()});
  ASSERT_EQ(holder.ReadLine(), "held");
  std::atomic<bool> got{false};
  std::thread forever([&] {
    LSystemLockMutex blocked(name.Key());
    got = blocked.LockForever();
    if (got) blocked.Unlock();
  });
  // What ipcrm does from another process; the holder keeps a hold on a set that is gone.
  ASSERT_EQ(semctl(oldId, 0, IPC_RMID), 0);
  forever.join();
  EXPECT_TRUE(got.load());

  EXPECT_TRUE(early.Lock(1000)) << "the timed lock reopens the key's new set";
  EXPECT_NE(early.GetSetId(), oldId);
  LSystemLockMutex probe(name.Key());
  EXPECT_FALSE(probe.Lock(0)) << "and it really holds it";
  EXPECT_TRUE(early.Unlock());
}

}  // namespace
