#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <mutex>
#include <vector>

#include "test_support.h"

namespace {

using pelkin::dispatch::testing::Countdown;
using pelkin::dispatch::testing::Event;

TEST(DispatchAfter, RunsNoEarlierThanItsDeadline) {
  dispatch_queue_t queue = dispatch_queue_create("test.after", nullptr);
  uint64_t start = mach_absolute_time();
  uint64_t ran_at = 0;
  Event ran;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), queue, [&] {
    ran_at = mach_absolute_time();
    ran.Hit();
  });
  dispatch_release(queue);  // the pending block keeps the queue
  ASSERT_TRUE(ran.WaitFor());
  EXPECT_GE(ran_at - start, 2 * NSEC_PER_SEC);
}

// Blocks fire in deadline order whatever the order they were added in; equal deadlines keep
// the order of addition; a deadline already passed runs at once.
TEST(DispatchAfter, FiresInDeadlineOrder) {
  dispatch_queue_t queue = dispatch_queue_create("test.after-order", nullptr);
  std::mutex mutex;
  std::vector<int> order;
  Countdown done(6);
  auto record = [&](int tag) {
    return [&, tag] {
      {
        std::lock_guard lock(mutex);
        order.push_back(tag);
      }
      done.Hit();
    };
  };
  uint64_t base = dispatch_time(DISPATCH_TIME_NOW, 0);
  dispatch_after(base + 300 * NSEC_PER_MSEC, queue, record(5));
  dispatch_after(base + 100 * NSEC_PER_MSEC, queue, record(2));
  dispatch_after(base + 200 * NSEC_PER_MSEC, queue, record(3));
  dispatch_after(base + 200 * NSEC_PER_MSEC, queue, record(4));
  dispatch_after(base + 50 * NSEC_PER_MSEC, queue, record(1));
  dispatch_after(DISPATCH_TIME_NOW, queue, record(0));
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  dispatch_release(queue);
}

}  // namespace
