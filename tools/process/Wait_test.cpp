/*
 * Checks polling and events with real threads and short sleeps. The assertions use lower bounds on
 * how often a condition is asked, since exact counts depend on scheduling.
 */
#include "tools/process/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace pelkin::process {
namespace {

TEST(WaitUntilTest, HoldsOnceAnotherThreadMakesItTrue) {
  std::atomic<bool> done{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    done = true;
  });
  // A plain int is enough, because WaitUntil calls the condition on the calling thread.
  int asked = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ++asked;
        return done.load();
      },
      20s, 1ms));
  EXPECT_GT(asked, 1) << "asked again until it held";
  setter.join();
}

TEST(WaitUntilTest, FailsAtTheDeadlineAfterAskingOnceMore) {
  int asked = 0;
  EXPECT_FALSE(WaitUntil(
      [&] {
        ++asked;
        return false;
      },
      30ms, 10ms));
  // One call in the loop and one at the deadline.
  EXPECT_GE(asked, 2);
  EXPECT_TRUE(WaitUntil([] { return true; }, 0ms)) << "a zero deadline still asks";
}

TEST(EventTest, SetReleasesEveryWaiterAndResetArmsItAgain) {
  Event event;
  EXPECT_FALSE(event.WaitFor(20ms));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  // A thread that reaches WaitFor only after Set is released too, because the flag stays set until
  // Reset.
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { released += event.WaitFor(20s) ? 1 : 0; });
  event.Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.WaitFor(0ms));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.WaitFor(10ms));
}

}  // namespace
}  // namespace pelkin::process
