#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using pelkin::dispatch::testing::Countdown;
using pelkin::dispatch::testing::Event;
using namespace std::chrono_literals;

long ThreadId() { return syscall(SYS_gettid); }

// The pool thread that ran a queue's last block gives its turn back just after; claims until
// it has.
bool WaitUntilClaimed(dispatch_queue_t queue) {
  for (auto deadline = std::chrono::steady_clock::now() + pelkin::dispatch::testing::kGenerous;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (dispatch_queue_try_claim(queue)) return true;
  }
  return false;
}

// What one serial queue saw: the order of its blocks and whether two ever overlapped.
struct SerialRecord {
  std::vector<int> order;  // written without a lock: only safe if blocks never overlap
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
};

void SubmitNumbered(dispatch_queue_t queue, SerialRecord& record, int count, Countdown& done) {
  for (int i = 0; i < count; ++i) {
    dispatch_async(queue, [&record, &done, i] {
      if (record.running.fetch_add(1) != 0) record.overlapped = true;
      record.order.push_back(i);
      record.running.fetch_sub(1);
      done.Hit();
    });
  }
}

TEST(SerialQueue, RunsInOrderOneAtATimeWhileQueuesRunConcurrently) {
  dispatch_queue_t a = dispatch_queue_create("test.a", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t b = dispatch_queue_create("test.b", DISPATCH_QUEUE_SERIAL);
  // Each queue's first block waits until the other queue's first block has started: only
  // queues that run at the same time get through.
  Event a_started, b_started;
  bool a_met = false, b_met = false;
  dispatch_async(a, [&] {
    a_started.Hit();
    a_met = b_started.WaitFor();
  });
  dispatch_async(b, [&] {
    b_started.Hit();
    b_met = a_started.WaitFor();
  });
  constexpr int kBlocks = 5000;
  SerialRecord on_a, on_b;
  Countdown done(2 * kBlocks);
  SubmitNumbered(a, on_a, kBlocks, done);
  SubmitNumbered(b, on_b, kBlocks, done);
  ASSERT_TRUE(done.WaitFor());
  EXPECT_TRUE(a_met && b_met) << "two serial queues did not run at the same time";
  for (SerialRecord* record : {&on_a, &on_b}) {
    EXPECT_FALSE(record->overlapped);
    ASSERT_EQ(record->order.size(), static_cast<size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(record->order[i], i) << "out of order at " << i;
  }
  dispatch_release(a);
  dispatch_release(b);
}

// Many threads submitting at once: every block runs once and blocks never overlap.
TEST(SerialQueue, ConcurrentProducersKeepMutualExclusion) {
  dispatch_queue_t queue = dispatch_queue_create("test.producers", nullptr);
  constexpr int kProducers = 8, kEach = 2000;
  SerialRecord record;
  Countdown done(kProducers * kEach);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] { SubmitNumbered(queue, record, kEach, done); });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(done.WaitFor());
  EXPECT_FALSE(record.overlapped);
  EXPECT_EQ(record.order.size(), static_cast<size_t>(kProducers * kEach));
  dispatch_release(queue);
}

// The owner may release a queue with work pending; the work, and work that work submits to
// the same queue, still runs. (Under ASan a premature free shows here.)
TEST(SerialQueue, ReleasedQueueFinishesItsWork) {
  dispatch_queue_t queue = dispatch_queue_create("test.released", nullptr);
  Event gate, done;
  dispatch_async(queue, [&] { gate.WaitFor(); });
  dispatch_async(queue, [queue, &done] {
    dispatch_async(queue, [queue, &done] {
      EXPECT_STREQ(dispatch_queue_get_label(queue), "test.released");
      done.Hit();
    });
  });
  dispatch_release(queue);
  gate.Hit();
  EXPECT_TRUE(done.WaitFor());
}

TEST(SerialQueue, SuspendHoldsNewBlocksAndCounts) {
  dispatch_queue_t queue = dispatch_queue_create("test.suspend", nullptr);
  Event first_running, gate, first_done, second_ran;
  dispatch_async(queue, [&] {
    first_running.Hit();
    gate.WaitFor();
    first_done.Hit();
  });
  dispatch_async(queue, [&] { second_ran.Hit(); });
  ASSERT_TRUE(first_running.WaitFor());
  dispatch_suspend(queue);
  dispatch_suspend(queue);
  gate.Hit();
  EXPECT_TRUE(first_done.WaitFor()) << "the block running at suspension must finish";
  dispatch_resume(queue);
  EXPECT_FALSE(second_ran.WaitFor(200ms)) << "ran with one suspension still pending";
  dispatch_resume(queue);
  EXPECT_TRUE(second_ran.WaitFor());
  dispatch_release(queue);
}

TEST(SerialQueue, SyncRunsOnCallerAfterEarlierBlocks) {
  dispatch_queue_t queue = dispatch_queue_create("test.sync", nullptr);
  std::vector<int> order;
  Event gate;
  dispatch_async(queue, [&] { gate.WaitFor(); });
  for (int i = 0; i < 100; ++i) dispatch_async(queue, [&order, i] { order.push_back(i); });
  std::thread opener([&] { gate.Hit(); });
  long caller = ThreadId();
  long ran_on = 0;
  dispatch_sync(queue, [&] {
    ran_on = ThreadId();
    order.push_back(-1);
    EXPECT_TRUE(dispatch_queue_is_current(queue));
  });
  opener.join();
  EXPECT_EQ(ran_on, caller);
  ASSERT_EQ(order.size(), 101u);
  EXPECT_EQ(order.back(), -1);
  // The queue goes on after the sync caller gives it back.
  Event after;
  dispatch_async(queue, [&] { after.Hit(); });
  EXPECT_TRUE(after.WaitFor());
  dispatch_release(queue);
}

// A claimed turn runs on the claimer, before everything submitted after the claim (which the
// claimer runs too), and only an idle, running, unsuspended serial queue can be claimed.
TEST(SerialQueue, ClaimedTurnKeepsOrderAndRunsOnTheClaimer) {
  dispatch_queue_t queue = dispatch_queue_create("test.claim", nullptr);
  ASSERT_TRUE(dispatch_queue_try_claim(queue));
  EXPECT_FALSE(dispatch_queue_try_claim(queue));  // the turn is out
  struct Seen {
    std::vector<int> order;
    std::vector<long> threads;
  } seen;
  std::thread producer([&] {
    for (int i = 1; i <= 100; ++i) {
      dispatch_async(queue, [&seen, i] {
        seen.order.push_back(i);
        seen.threads.push_back(ThreadId());
      });
    }
  });
  producer.join();
  dispatch_release(queue);  // the claim keeps the queue alive until its work is done
  dispatch_queue_run_claimed_f(queue, &seen, [](void* context) {
    auto* s = static_cast<Seen*>(context);
    s->order.push_back(0);
    s->threads.push_back(ThreadId());
  });
  std::vector<int> expected(101);
  for (int i = 0; i <= 100; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(seen.order, expected);
  EXPECT_EQ(seen.threads, std::vector<long>(101, ThreadId()));

  dispatch_queue_t other = dispatch_queue_create("test.claim.other", nullptr);
  dispatch_suspend(other);
  EXPECT_FALSE(dispatch_queue_try_claim(other));
  dispatch_resume(other);
  Event gate, running;
  dispatch_async(other, [&] {
    running.Hit();
    gate.WaitFor();
  });
  ASSERT_TRUE(running.WaitFor());
  EXPECT_FALSE(dispatch_queue_try_claim(other));  // a block is running
  gate.Hit();
  Event drained;
  dispatch_async(other, [&] { drained.Hit(); });
  ASSERT_TRUE(drained.WaitFor());
  ASSERT_TRUE(WaitUntilClaimed(other));
  struct OnQueue {
    dispatch_queue_t queue;
    bool current = false;
  } on_queue{other};
  dispatch_queue_run_claimed_f(other, &on_queue, [](void* context) {
    auto* q = static_cast<OnQueue*>(context);
    q->current = dispatch_queue_is_current(q->queue);
  });
  EXPECT_TRUE(on_queue.current);
  EXPECT_FALSE(dispatch_queue_try_claim(dispatch_get_global_queue(0, 0)));
  EXPECT_FALSE(dispatch_queue_try_claim(dispatch_get_main_queue()));
  dispatch_release(other);
}

// Pool threads that wait in dispatch_sync for another queue do not run the pool dry: far
// more callers than processors, all aimed at one queue whose first block holds it.
TEST(SerialQueue, SyncFromManyPoolThreadsDoesNotDeadlock) {
  dispatch_queue_t target = dispatch_queue_create("test.sync-target", nullptr);
  Event gate;
  dispatch_async(target, [&] { gate.WaitFor(); });
  const int callers = static_cast<int>(std::thread::hardware_concurrency()) * 3 + 4;
  std::atomic<int> inside{0};
  Countdown done(callers);
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  for (int i = 0; i < callers; ++i) {
    dispatch_async(global, [&] {
      dispatch_sync(target, [&] { inside.fetch_add(1); });
      done.Hit();
    });
  }
  gate.Hit();
  EXPECT_TRUE(done.WaitFor());
  EXPECT_EQ(inside.load(), callers);
  dispatch_release(target);
}

TEST(SerialQueue, SyncOnSuspendedQueueWaitsForResume) {
  dispatch_queue_t queue = dispatch_queue_create("test.sync-suspended", nullptr);
  dispatch_suspend(queue);
  Event ran;
  std::thread caller([&] { dispatch_sync(queue, [&] { ran.Hit(); }); });
  EXPECT_FALSE(ran.WaitFor(200ms));
  dispatch_resume(queue);
  EXPECT_TRUE(ran.WaitFor());
  caller.join();
  dispatch_release(queue);
}

TEST(SerialQueueDeathTest, SyncOnOwnQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dispatch_queue_t queue = dispatch_queue_create("test.self", nullptr);
        dispatch_sync(queue, [queue] { dispatch_sync(queue, [] {}); });
      },
      "would wait forever");
}

TEST(Queue, CurrentQueueAndLabelsFollowNesting) {
  dispatch_queue_t outer = dispatch_queue_create("test.outer", nullptr);
  dispatch_queue_t inner = dispatch_queue_create("test.inner", nullptr);
  EXPECT_FALSE(dispatch_queue_is_current(outer));
  EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), "");
  Event done;
  dispatch_async(outer, [&] {
    EXPECT_TRUE(dispatch_queue_is_current(outer));
    EXPECT_FALSE(dispatch_queue_is_current(inner));
    dispatch_sync(inner, [&] {
      EXPECT_TRUE(dispatch_queue_is_current(inner));
      EXPECT_TRUE(dispatch_queue_is_current(outer)) << "the outer queue is still held";
      EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), "test.inner");
    });
    EXPECT_FALSE(dispatch_queue_is_current(inner));
    EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), "test.outer");
    done.Hit();
  });
  ASSERT_TRUE(done.WaitFor());
  EXPECT_FALSE(dispatch_queue_is_current(nullptr));
  dispatch_queue_t unnamed = dispatch_queue_create(nullptr, nullptr);
  EXPECT_STREQ(dispatch_queue_get_label(unnamed), "");
  for (dispatch_queue_t queue : {outer, inner, unnamed}) dispatch_release(queue);
}

// Each case must start two blocks of one queue at the same time.
class ConcurrentQueue : public ::testing::TestWithParam<bool> {
protected:
  dispatch_queue_t Make() {
    if (GetParam()) return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    return dispatch_queue_create("test.concurrent", DISPATCH_QUEUE_CONCURRENT);
  }
  void Done(dispatch_queue_t queue) {
    if (!GetParam()) dispatch_release(queue);
  }
};

TEST_P(ConcurrentQueue, RunsBlocksAtTheSameTime) {
  dispatch_queue_t queue = Make();
  Event first, second;
  bool first_met = false, second_met = false;
  Countdown done(2);
  dispatch_async(queue, [&] {
    first.Hit();
    first_met = second.WaitFor();
    done.Hit();
  });
  dispatch_async(queue, [&] {
    second.Hit();
    second_met = first.WaitFor();
    done.Hit();
  });
  ASSERT_TRUE(done.WaitFor());
  EXPECT_TRUE(first_met && second_met);
  long caller = ThreadId();
  long ran_on = 0;
  dispatch_sync(queue, [&] { ran_on = ThreadId(); });
  EXPECT_EQ(ran_on, caller);
  Done(queue);
}

INSTANTIATE_TEST_SUITE_P(GlobalAndCreated, ConcurrentQueue, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Global" : "Created";
                         });

TEST(ConcurrentQueueSuspend, HoldsAsyncAndSyncUntilResumed) {
  dispatch_queue_t queue = dispatch_queue_create("test.concurrent-suspend", DISPATCH_QUEUE_CONCURRENT);
  dispatch_suspend(queue);
  Countdown ran(2);
  dispatch_async(queue, [&] { ran.Hit(); });
  std::thread caller([&] { dispatch_sync(queue, [&] { ran.Hit(); }); });
  EXPECT_FALSE(ran.WaitFor(200ms));
  dispatch_resume(queue);
  EXPECT_TRUE(ran.WaitFor());
  caller.join();
  dispatch_release(queue);
}

TEST(GlobalQueue, PrioritiesAndFlags) {
  struct Case {
    intptr_t priority;
    uintptr_t flags;
    bool valid;
  };
  const Case cases[] = {
      {DISPATCH_QUEUE_PRIORITY_HIGH, 0, true},     {DISPATCH_QUEUE_PRIORITY_DEFAULT, 0, true},
      {DISPATCH_QUEUE_PRIORITY_LOW, 0, true},      {DISPATCH_QUEUE_PRIORITY_BACKGROUND, 0, true},
      {DISPATCH_QUEUE_PRIORITY_DEFAULT, 1, false}, {1, 0, false},
  };
  for (const Case& c : cases) {
    dispatch_queue_t queue = dispatch_get_global_queue(c.priority, c.flags);
    EXPECT_EQ(queue != nullptr, c.valid) << "priority " << c.priority << " flags " << c.flags;
    if (queue != nullptr) {
      EXPECT_EQ(queue, dispatch_get_global_queue(c.priority, 0)) << "one queue per priority";
      dispatch_release(queue);  // no effect on a global queue
    }
  }
  // Suspending a global queue has no effect either.
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  dispatch_suspend(global);
  Event ran;
  dispatch_async(global, [&] { ran.Hit(); });
  EXPECT_TRUE(ran.WaitFor());
}

// Misuse is reported and ignored, and leaves the queue in a sane state: an extra resume must
// not leave the suspension count below zero.
TEST(QueueMisuse, IsReportedAndIgnored) {
  dispatch_queue_t queue = dispatch_queue_create("test.misuse", nullptr);
  ::testing::internal::CaptureStderr();
  dispatch_async(nullptr, [] {});
  dispatch_async(queue, dispatch_block_t());
  dispatch_sync(nullptr, [] {});
  dispatch_resume(queue);
  std::string reports = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reports.find("null queue"), std::string::npos) << reports;
  EXPECT_NE(reports.find("empty block"), std::string::npos) << reports;
  EXPECT_NE(reports.find("not suspended"), std::string::npos) << reports;

  dispatch_suspend(queue);
  Event ran;
  dispatch_async(queue, [&] { ran.Hit(); });
  EXPECT_FALSE(ran.WaitFor(200ms)) << "the extra resume cancelled a later suspend";
  dispatch_resume(queue);
  EXPECT_TRUE(ran.WaitFor());
  dispatch_release(queue);
}

// Leaves the pool busy, blocked and with delayed work pending, then exits.
[[noreturn]] void ExitWithBusyPool() {
  auto* never = new Event;
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  for (int i = 0; i < 4; ++i) dispatch_async(global, [never] { never->WaitFor(1h); });
  dispatch_queue_t busy = dispatch_queue_create("test.busy", nullptr);
  auto* spin = new std::function<void()>;  // outlives exit's static destruction
  *spin = [busy, spin] { dispatch_async(busy, *spin); };
  dispatch_async(busy, *spin);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 3600 * NSEC_PER_SEC), busy, [] {});
  Event started;
  dispatch_async(global, [&] { started.Hit(); });
  started.WaitFor();
  std::exit(7);
}

// A process whose pool is busy still exits at once and cleanly.
TEST(ProcessExitDeathTest, BusyPoolDoesNotHoldUpExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithBusyPool(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
