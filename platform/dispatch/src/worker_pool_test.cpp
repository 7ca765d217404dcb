#include <dirent.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using pelkin::dispatch::testing::Countdown;
using pelkin::dispatch::testing::Event;
using namespace std::chrono_literals;

unsigned ExpectedBaseThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 64u); }

int CountPoolThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "dispatch-worker") ++count;
  }
  closedir(tasks);
  return count;
}

// Blocks that wait for a long time (here: for the test) take more threads than the pool's
// base size; other queues keep running meanwhile; the extra threads go once idle.
TEST(WorkerPool, GrowsPastBlockedBlocksAndShrinksWhenIdle) {
  const int blockers = static_cast<int>(ExpectedBaseThreads()) + 4;
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  Event release;
  Countdown all_blocking(blockers), all_released(blockers);
  for (int i = 0; i < blockers; ++i) {
    dispatch_async(global, [&] {
      all_blocking.Hit();
      release.WaitFor(60s);
      all_released.Hit();
    });
  }
  dispatch_queue_t other = dispatch_queue_create("test.not-starved", nullptr);
  Event other_ran;
  dispatch_async(other, [&] { other_ran.Hit(); });
  EXPECT_TRUE(other_ran.WaitFor()) << "a queue starved behind blocked blocks";
  EXPECT_TRUE(all_blocking.WaitFor()) << "the pool did not grow for every blocked block";
  EXPECT_GT(CountPoolThreads(), static_cast<int>(ExpectedBaseThreads()));
  release.Hit();
  ASSERT_TRUE(all_released.WaitFor());
  dispatch_release(other);

  // Idle threads beyond the base size end after a few seconds; poll until they have.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (CountPoolThreads() > static_cast<int>(ExpectedBaseThreads()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(CountPoolThreads(), static_cast<int>(ExpectedBaseThreads()));
}

// A serial queue flooded with work yields its thread between batches: a block on another
// queue submitted after the flood runs long before the flood is done.
TEST(WorkerPool, BusySerialQueuesDoNotMonopoliseThePool) {
  const int floods = static_cast<int>(ExpectedBaseThreads()) * 2;
  constexpr int kBlocksEach = 20000;
  std::vector<dispatch_queue_t> queues;
  std::atomic<int> flood_done{0};
  Event stop;
  Countdown finished(floods * kBlocksEach);
  for (int q = 0; q < floods; ++q) {
    dispatch_queue_t queue = dispatch_queue_create("test.flood", nullptr);
    queues.push_back(queue);
    for (int i = 0; i < kBlocksEach; ++i) {
      dispatch_async(queue, [&] {
        if (!stop.Done()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        flood_done.fetch_add(1, std::memory_order_relaxed);
        finished.Hit();
      });
    }
  }
  dispatch_queue_t late = dispatch_queue_create("test.late", nullptr);
  Event late_ran;
  int done_when_late_ran = 0;
  dispatch_async(late, [&] {
    done_when_late_ran = flood_done.load();
    late_ran.Hit();
  });
  ASSERT_TRUE(late_ran.WaitFor());
  stop.Hit();
  EXPECT_LT(done_when_late_ran, floods * kBlocksEach / 2);
  ASSERT_TRUE(finished.WaitFor(60s));
  for (dispatch_queue_t queue : queues) dispatch_release(queue);
  dispatch_release(late);
}

}  // namespace
