/*
 * Checks that main-queue blocks run on the process's main thread while it is in CFRunLoopRun, that
 * a stop ends one run even when it comes first, and that another thread gets a loop of its own.
 * CFRunLoopRun blocks its caller until a stop arrives, so the stop has to be arranged beforehand
 * or come from another thread. The tests on the main loop share it within one process, so each run
 * must use up the stop meant for it.
 */
#include <CoreFoundation/CFRunLoop.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace {

using pelkin::dispatch::testing::Countdown;
using pelkin::dispatch::testing::Event;

bool OnMainThread() { return syscall(SYS_gettid) == getpid(); }

// gtest runs tests on the main thread, so CFRunLoopRun here runs the main queue.
TEST(MainRunLoop, RunsMainQueueUntilStoppedFromAnotherThread) {
  ASSERT_TRUE(OnMainThread());
  ASSERT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
  constexpr int kBlocks = 100;
  std::atomic<int> on_main{0};
  Countdown all_ran(kBlocks);
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  for (int i = 0; i < kBlocks; ++i) {
    dispatch_async(global, [&] {
      dispatch_async(dispatch_get_main_queue(), [&] {
        // Counted before Hit, so on_main is final once the stopper has seen all 100 hits.
        if (OnMainThread() && dispatch_queue_is_current(dispatch_get_main_queue())) ++on_main;
        all_ran.Hit();
      });
    });
  }
  // What a SIGTERM handler thread does.
  std::thread stopper([&] {
    if (all_ran.WaitFor()) CFRunLoopStop(CFRunLoopGetMain());
  });
  CFRunLoopRun();
  stopper.join();
  EXPECT_EQ(on_main.load(), kBlocks);
}

TEST(MainRunLoop, SyncAndGroupNotifyFromPoolRunOnMainThread) {
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  dispatch_group_t group = dispatch_group_create();
  bool sync_on_main = false;
  bool notify_on_main = false;
  for (int i = 0; i < 10; ++i) dispatch_group_async(group, dispatch_get_main_queue(), [] {});
  dispatch_group_notify(group, dispatch_get_main_queue(), [&] {
    notify_on_main = OnMainThread();
    // A dispatch_sync to the main queue from this block would wait for itself, so it goes through
    // a pool thread. The stop follows the sync, so sync_on_main is written before the run ends.
    dispatch_async(global, [&] {
      dispatch_sync(dispatch_get_main_queue(), [&] { sync_on_main = OnMainThread(); });
      CFRunLoopStop(CFRunLoopGetMain());
    });
  });
  CFRunLoopRun();
  EXPECT_TRUE(notify_on_main);
  EXPECT_TRUE(sync_on_main);
  dispatch_release(group);
}

// A stop that comes before the loop runs (a SIGTERM during start-up) is not lost.
TEST(MainRunLoop, EarlyStopEndsTheNextRun) {
  std::thread([] { CFRunLoopStop(CFRunLoopGetMain()); }).join();
  CFRunLoopRun();  // returns at once; a hang here fails by the test's time-out
  Event ran;
  dispatch_async(dispatch_get_main_queue(), [&] {
    ran.Hit();
    CFRunLoopStop(CFRunLoopGetMain());
  });
  CFRunLoopRun();
  // Done does not wait: had the first stop stuck, the second run would have returned with the
  // block still queued.
  EXPECT_TRUE(ran.Done()) << "the stop was consumed once, not kept for ever";
}

TEST(RunLoop, OtherThreadsHaveTheirOwnLoop) {
  CFRunLoopRef theirs = nullptr;
  Event looping;
  Event returned;
  std::thread other([&] {
    theirs = CFRunLoopGetCurrent();
    looping.Hit();
    CFRunLoopRun();
    returned.Hit();
  });
  ASSERT_TRUE(looping.WaitFor());
  EXPECT_NE(theirs, CFRunLoopGetMain());
  // The other thread may not have entered its loop yet; an early stop still counts. The loop is
  // thread-local to it, so the stop must precede the join.
  CFRunLoopStop(theirs);
  EXPECT_TRUE(returned.WaitFor());
  other.join();
}

TEST(DispatchMainDeathTest, RunsMainQueueForever) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                       [] { dispatch_async(dispatch_get_main_queue(), [] { std::exit(OnMainThread() ? 3 : 4); }); });
        dispatch_main();
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
