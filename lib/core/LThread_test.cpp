/*
 * Exercises LThread through small bodies passed as callables to FunctionThread. The tests cover
 * stopping a blocked body, the results of waits, restarting, destruction while the body runs, text
 * formatting in the process interface, scheduling policy and descriptor leaks. Most bodies block
 * until a stop is requested, so the test decides when they end, and the finished event or the
 * destructor tells it that they have. The policy test that gives up rights runs in a child
 * process.
 */
#include "lib/core/LThread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "lib/core/LThreadsTestChild.h"
#include "lib/core/LThreadsTestSupport.h"

namespace {

using lthreads_test::CountOpenDescriptors;
using lthreads_test::ElapsedSince;
using Clock = std::chrono::steady_clock;

// Limit for the test's own waits on events; how promptly a stop must work is asserted separately,
// with 2000 ms.
constexpr unsigned kDeadlineMs = 10000;

// A thread whose body is a callable; the callable gets the thread as its process interface.
class FunctionThread : public LThread {
public:
  explicit FunctionThread(std::function<void(LThread&)> body) : fBody(std::move(body)) {}

protected:
  void ThreadMain() override { fBody(*this); }

private:
  // The body runs out of this member, so the thread must end before it is destroyed; the alias
  // below adds LThreadFinal for that.
  std::function<void(LThread&)> fBody;
};
using Thread = LThreadFinal<FunctionThread>;

TEST(LThread, EveryWaitOfTheBodyEndsAtOnceOnAStop) {
  struct Case {
    const char* what;
    std::function<bool(LThread&)> wait;  // true when the wait reported the stop
  } cases[] = {
      {"ProcessWait", [](LThread& t) { return t.ProcessWait(0x80000000u); }},
      {"ProcessWaitUntilStopped", [](LThread& t) { return t.ProcessWaitUntilStopped(); }},
      {"ProcessWaitSignal",
       [](LThread& t) {
         LSignalObject never;
         // The timeout is about 49.7 days, so only the stop can end this wait within the deadline.
         return t.ProcessWaitSignal(never, 0xFFFFFFFEu) == kLWaitStopRequested;
       }},
      {"ProcessWaitSignalForever",
       [](LThread& t) {
         LSignalObject never;
         return t.ProcessWaitSignalForever(never) == kLWaitStopRequested;
       }},
      {"group of 256, full",
       [](LThread& t) {
         static LSignalObject never[256];
         LSignalObjectGroup group;
         for (auto& e : never) group.Add(e);
         bool stopped = t.ProcessWaitSignalObjectGroupForever(group) == kLWaitStopRequested;
         // The caller's group must come back with its own 256 events, although the wait had to
         // watch the stop event too.
         return stopped && group.GetCount() == 256;
       }},
  };
  for (const Case& c : cases) {
    // -1 means that the body never reported, 0 that its wait ended for another reason than the
    // stop. Declared before the thread, so it outlives the body that writes it.
    std::atomic<int> reported{-1};
    Thread thread([&](LThread& self) { reported = c.wait(self) ? 1 : 0; });
    thread.Start(0);
    auto start = Clock::now();
    // The body may not have reached its wait yet. The stop event stays signaled, so a wait that
    // begins later must end as well.
    thread.StopThreadSoon();
    EXPECT_TRUE(thread.GetFinishedEvent().WaitSignal(kDeadlineMs)) << c.what;
    EXPECT_LT(ElapsedSince(start).count(), 2000) << c.what;
    EXPECT_EQ(reported.load(), 1) << c.what;
  }
}

TEST(LThread, WaitResultsFollowTheTable) {
  struct Case {
    const char* what;
    bool stop;
    bool event;
    int result;
  } cases[] = {
      {"neither", false, false, kLWaitTimedOut},
      {"event", false, true, kLWaitSignaled},
      {"stop", true, false, kLWaitStopRequested},
      {"both: the stop wins", true, true, kLWaitStopRequested},
  };
  for (const Case& c : cases) {
    Thread thread([](LThread&) {});  // never started: its waits run on this thread
    LSignalObject event;
    // Both events are set before the waits, which have a timeout of 0, so each result depends on
    // the state alone and not on timing.
    if (c.stop) thread.StopThreadSoon();
    if (c.event) event.Signal();
    LSignalObjectGroup group;
    group.Add(event);
    EXPECT_EQ(thread.ProcessWaitSignal(event, 0), c.result) << c.what;
    EXPECT_EQ(thread.ProcessWaitSignalObjectGroup(group, 0), c.result) << c.what;
    EXPECT_EQ(group.GetCount(), 1u) << c.what << ": the caller's group changed";
    EXPECT_EQ(thread.IsToStop(), c.stop) << c.what;
  }
}

TEST(LThread, StartOnARunningThreadChangesNothingAndAFinishedOneStartsAgain) {
  std::atomic<int> runs{0};
  Thread thread([&](LThread& self) {
    ++runs;
    // Keeps the body alive, so that the second Start is sure to find it running.
    self.ProcessWaitUntilStopped();
  });
  EXPECT_EQ(thread.Start(0), 0);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_GT(thread.GetMachThreadId(), 0);
  // The 7 is dropped with the call: the priority read next is still the 0 of the first start.
  EXPECT_EQ(thread.Start(7), 0);
  EXPECT_EQ(thread.GetPriority(), 0);
  thread.StopThreadSoon();
  // Needed before the restart, since a Start that still found the body running would do nothing
  // and runs would stay at 1.
  ASSERT_TRUE(thread.GetFinishedEvent().WaitSignal(kDeadlineMs));
  thread.Start(0);
  EXPECT_FALSE(thread.IsToStop()) << "a new start clears the old stop request";
  thread.StopThreadAndWait();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.GetMachThreadId(), -1);
}

// No thread was created, so no finished event will ever be set; a destructor that waited for one
// would hang here.
TEST(LThread, DestroyingANeverStartedThreadReturnsAtOnce) {
  auto start = Clock::now();
  {
    Thread thread([](LThread&) {});
  }
  EXPECT_LT(ElapsedSince(start).count(), 1000);
}

// The body works on a member of the subclass until it is stopped; the final type stops and
// waits for it before that member goes (AddressSanitizer would see the body use freed memory).
class MemberTouchingThread : public LThread {
protected:
  void ThreadMain() override {
    while (!IsToStop()) {
      // 100 characters exceed the inline buffer of the common string implementations, so the body
      // works on heap memory that the destructor of sText frees.
      sText.assign(100, 'x');
      sText.clear();
    }
  }

private:
  std::string sText;
};

TEST(LThread, TheFinalTypeStopsTheBodyBeforeTheSubclassMembersGo) {
  // Repeated because the delete can meet the body at a different point in each round.
  for (int i = 0; i < 200; ++i) {
    auto* thread = new LThreadFinal<MemberTouchingThread>();
    thread->Start(0);
    delete thread;
  }
}

TEST(LThread, SetErrorFCutsAt8191Bytes) {
  struct Recorder final : LProcessInterface {
    bool IsToStop() override { return false; }
    bool ProcessWait(unsigned) override { return false; }
    int ProcessWaitSignal(LSignalObjectRef, unsigned) override { return kLWaitTimedOut; }
    int ProcessWaitSignalObjectGroup(LSignalObjectGroup&, unsigned) override { return kLWaitTimedOut; }
    void SetError(const char* text) override { sError = text; }
    void SetStatus(const char* text, int line) override { sStatus = std::to_string(line) + text; }
    std::string sError, sStatus;
  } recorder;
  std::string longText(9000, 'a');
  // Index 8190 holds byte 8191, the last one kept. Finding 'b' at the end shows that the cut falls
  // exactly there.
  longText[8190] = 'b';
  recorder.SetErrorF("%s", longText.c_str());
  EXPECT_EQ(recorder.sError.size(), 8191u);
  EXPECT_EQ(recorder.sError.back(), 'b');
  recorder.SetStatusF(1, "%d files", 3);
  // The recorder puts the line number first: "1" followed by "3 files".
  EXPECT_EQ(recorder.sStatus, "13 files");

  LProcessInterfaceNested nested(&recorder);
  nested.SetError("nested");
  nested.SetStatus("s", 0);
  nested.SetProgressIndeterminateOn();  // kept local
  EXPECT_EQ(recorder.sError, "nested");
  EXPECT_EQ(recorder.sStatus, "0s");
}

// A thread that tells its own scheduling policy when asked, so that it is read after Start has
// set the priority.
struct PolicyProbe {
  // The events and the policy come before the thread, so they are built before its body can use
  // them and destroyed after it has stopped.
  LSignalObject ask;
  LSignalObject answered;
  std::atomic<int> policy{-1};
  Thread thread{[this](LThread& self) {
    while (self.ProcessWaitSignalForever(ask) == kLWaitSignaled) {
      // Reset before the answer is given; done afterwards, it could wipe out the next question and
      // leave PolicyNow waiting.
      ask.Reset();
      sched_param parameters{};
      int p = -1;
      pthread_getschedparam(pthread_self(), &p, &parameters);
      policy = p & ~SCHED_RESET_ON_FORK;  // the policy layer asks for the reset flag too
      answered.Signal();
    }
  }};
  int PolicyNow() {
    // Clears the previous answer before asking; otherwise a second call would return at once with
    // the old policy.
    answered.Reset();
    ask.Signal();
    return answered.WaitSignal(kDeadlineMs) ? policy.load() : -1;
  }
};

TEST(LThread, TimeConstraintPriorityGetsTheRealTimePolicyOrFallsBack) {
  PolicyProbe probe;
  const int result = probe.thread.Start(kLThreadPriorityTimeConstraint);
  const int policy = probe.PolicyNow();
  // Either outcome passes, because the right to real-time scheduling depends on the user and
  // machine running the test.
  if (result == 0 && policy == SCHED_FIFO) {
    SUCCEED() << "real-time policy granted";
  } else {
    // Refused: the fallback asked for SCHED_OTHER priority 91, which Linux refuses too.
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(result, EINVAL);
  }
  EXPECT_EQ(probe.thread.SetPriority(0), 0) << "priority 0 is the one SCHED_OTHER takes";
}

// Without the right to real-time scheduling (an unprivileged user, no RLIMIT_RTPRIO), priority
// 91 takes the fallback and the refusal is reported. The helper program drops the right.
TEST(LThread, TimeConstraintPriorityFallsBackWithoutTheRight) {
  // A process that has given up its user and its hard limit cannot take them back, so doing it
  // here would change the tests that follow.
  lthreads_test::ChildProgram child({"priority-fallback"});
  EXPECT_EQ(child.Wait(), 0) << "10: could not drop the right; 11: no fallback";
}

TEST(LThreadLeaks, TenThousandThreadsLeaveNoDescriptor) {
  const size_t before = CountOpenDescriptors();
  for (int i = 0; i < 10000; ++i) {
    Thread thread([](LThread& self) { self.ProcessWaitUntilStopped(); });
    thread.Start(0);
  }
  // Each thread is stopped and destroyed within its own round, so a single descriptor lost per
  // thread would show as 10000 extra.
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
