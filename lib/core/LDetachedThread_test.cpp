#include "lib/core/LDetachedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "lib/core/LThreadsTestSupport.h"
#include "tools/process/Wait.h"

namespace {

using lthreads_test::CountOpenDescriptors;
using lthreads_test::ElapsedSince;
// Holds no descriptor of its own while it waits, so that conditions may count them.
using pelkin::process::WaitUntil;
using Clock = std::chrono::steady_clock;

std::atomic<int> gLiveThreads{0};

class Worker : public LDetachedThread {
public:
  explicit Worker(std::function<void(LThread&)> body) : fBody(std::move(body)) { ++gLiveThreads; }
  ~Worker() override {
    StopThreadAndWait();
    --gLiveThreads;
  }

protected:
  void ThreadMain() override { fBody(*this); }

private:
  std::function<void(LThread&)> fBody;
};

TEST(LDetachedThread, ThreadsThatFinishDeleteThemselves) {
  LDetachedThreadsOwner owner;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ((new Worker([](LThread&) {}))->StartDetached(owner, 0), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return owner.GetCount() == 0 && gLiveThreads.load() == 0; }));
}

TEST(LDetachedThread, StopThreadsNowStopsWaitsForAndDeletesEveryThread) {
  LDetachedThreadsOwner owner;
  for (int i = 0; i < 20; ++i) {
    (new Worker([](LThread& self) { self.ProcessWaitUntilStopped(); }))->StartDetached(owner, 0);
  }
  EXPECT_EQ(owner.GetCount(), 20u);
  owner.StopThreadsNow();
  EXPECT_EQ(owner.GetCount(), 0u);
  // A thread whose body ended before it was taken off the list deletes itself: it has left
  // the owner's list already and finishes its own destruction on its own thread.
  EXPECT_TRUE(WaitUntil([] { return gLiveThreads.load() == 0; }));
}

TEST(LDetachedThread, WaitToStopGivesUpOnTimeAndLeavesTheRestListed) {
  LDetachedThreadsOwner owner;
  LSignalObject release;
  for (int i = 0; i < 3; ++i) {
    (new Worker([&](LThread& self) { self.ProcessWaitSignalForever(release); }))->StartDetached(owner, 0);
  }
  LProcessInterfaceVoid process;
  auto start = Clock::now();
  EXPECT_FALSE(owner.WaitToStop(process, 0));
  EXPECT_LT(ElapsedSince(start).count(), 1000);
  EXPECT_EQ(owner.GetCount(), 3u);
  EXPECT_FALSE(owner.WaitToStop(process, 50));
  EXPECT_EQ(owner.GetCount(), 3u);
  release.Signal();
  EXPECT_TRUE(owner.WaitToStop(process, kLWaitForever));
  EXPECT_EQ(owner.GetCount(), 0u);
  EXPECT_TRUE(WaitUntil([] { return gLiveThreads.load() == 0; }));
}

TEST(LDetachedThread, DestructDeletesListedThreadsOnly) {
  LDetachedThreadsOwner owner;
  auto* listed = new Worker([](LThread& self) { self.ProcessWaitUntilStopped(); });
  listed->StartDetached(owner, 0);
  Worker unlisted([](LThread&) {});
  owner.Destruct(&unlisted);  // not in the list: not touched
  owner.Destruct(listed);
  EXPECT_EQ(owner.GetCount(), 0u);
  EXPECT_EQ(gLiveThreads.load(), 1);  // `unlisted`
}

// Threads that end on their own race with an owner that stops and deletes them, and with the
// owner's own end; under the sanitizers a touch of a freed thread or owner is a failure.
TEST(LDetachedThread, FinishingThreadsRaceSafelyWithTheirOwner) {
  const size_t before = CountOpenDescriptors();
  for (int round = 0; round < 200; ++round) {
    LDetachedThreadsOwner owner;
    for (int i = 0; i < 10; ++i) {
      (new Worker([i](LThread& self) {
        if (i % 2 == 0) self.ProcessWaitUntilStopped();
      }))->StartDetached(owner, 0);
    }
    if (round % 2 == 0) owner.StopThreadsNow();
  }
  EXPECT_TRUE(WaitUntil([] { return gLiveThreads.load() == 0; }));
  // The last self-deleting threads close their events after the count went down.
  EXPECT_TRUE(WaitUntil([&] { return CountOpenDescriptors() == before; }))
      << CountOpenDescriptors() << " vs " << before;
}

}  // namespace
