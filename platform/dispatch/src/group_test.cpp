/*
 * Exercises groups through the public calls: polling, timed and endless waits, notification after
 * work on two kinds of queue, early release by the owner, and a leave with no enter. Blocks
 * capture test locals by reference, so a test waits on an Event or on the group before it reads
 * what they wrote. The misuse test captures standard error, where the ignored call is reported.
 */
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <atomic>

#include "test_support.h"

namespace {

using pelkin::dispatch::testing::Countdown;
using pelkin::dispatch::testing::Event;
using namespace std::chrono_literals;

TEST(Group, WaitTimesOutWhileWorkIsOutstanding) {
  dispatch_group_t group = dispatch_group_create();
  EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0) << "an empty group is done";
  dispatch_group_enter(group);
  dispatch_group_enter(group);
  EXPECT_NE(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
  EXPECT_NE(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC)), 0);
  dispatch_group_leave(group);
  EXPECT_NE(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0) << "one enter is still open";
  // Leaving from a second thread lets the endless wait block until the count drops; if the leave
  // wins the race, the wait returns at once.
  std::thread leaver([group] { dispatch_group_leave(group); });
  EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);
  leaver.join();
  dispatch_release(group);
}

// The notification runs once, after every block of the group, on its own queue.
TEST(Group, NotifyRunsOnceAfterAllBlocks) {
  dispatch_group_t group = dispatch_group_create();
  dispatch_queue_t serial = dispatch_queue_create("test.group-serial", nullptr);
  dispatch_queue_t notify_queue = dispatch_queue_create("test.group-notify", nullptr);
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  constexpr int kBlocks = 200;
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocks; ++i) {
    // Odd indexes go to the serial queue and even ones to the global queue, 100 each, so the group
    // spans both kinds of draining.
    dispatch_group_async(group, i % 2 ? serial : global, [&] { finished.fetch_add(1); });
  }
  std::atomic<int> notified{0};
  int seen_at_notify = -1;
  bool on_notify_queue = false;
  Event notify_ran;
  dispatch_group_notify(group, notify_queue, [&] {
    // Must read 200 even if the blocks finished before the notification was registered, since each
    // block adds to the counter before its leave.
    seen_at_notify = finished.load();
    on_notify_queue = dispatch_queue_is_current(notify_queue);
    notified.fetch_add(1);
    notify_ran.Hit();
  });
  ASSERT_TRUE(notify_ran.WaitFor());
  EXPECT_EQ(seen_at_notify, kBlocks);
  EXPECT_TRUE(on_notify_queue);
  EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);

  // Reused after it emptied: a notification on an empty group runs at once; the earlier one
  // does not run again.
  Event again;
  dispatch_group_notify(group, notify_queue, [&] { again.Hit(); });
  EXPECT_TRUE(again.WaitFor());
  // An empty sync on the serial queue returns only after the blocks queued ahead of it, so a
  // repeated first notification queued by then would show in the count.
  dispatch_sync(notify_queue, [] {});
  EXPECT_EQ(notified.load(), 1);
  for (dispatch_queue_t queue : {serial, notify_queue}) dispatch_release(queue);
  dispatch_release(group);
}

// Group and queues released by their owner while work is in flight: the notification still
// comes (under ASan a premature free shows here).
TEST(Group, OutstandingWorkKeepsGroupAlive) {
  dispatch_group_t group = dispatch_group_create();
  dispatch_queue_t queue = dispatch_queue_create("test.group-alive", nullptr);
  Event gate, notified;
  // The closed gate keeps the count at 1 until both releases below are done, so the notification
  // is stored rather than queued at once.
  dispatch_group_async(group, queue, [&] { gate.WaitFor(); });
  dispatch_group_notify(group, queue, [&] { notified.Hit(); });
  dispatch_release(queue);
  dispatch_release(group);
  gate.Hit();
  EXPECT_TRUE(notified.WaitFor());
}

TEST(GroupMisuse, UnbalancedLeaveIsIgnored) {
  dispatch_group_t group = dispatch_group_create();
  ::testing::internal::CaptureStderr();
  dispatch_group_leave(group);
  std::string reports = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reports.find("without a matching enter"), std::string::npos) << reports;
  // Had the stray leave taken the count one below zero, this enter would bring it back to 0 and
  // the poll would wrongly report the group as done.
  dispatch_group_enter(group);
  EXPECT_NE(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0) << "the stray leave was counted";
  dispatch_group_leave(group);
  EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
  dispatch_release(group);
}

}  // namespace
