/*
 * Checks events, groups of them and the void process interface with real descriptors and real
 * time. Each test makes its own events, so the tests don't depend on their order. Time is checked
 * from both sides: answers due at once get a generous limit of one second, while timed waits must
 * last at least as long as asked. The last tests disturb waits with timer signals and count open
 * descriptors over many cycles.
 */
#include "lib/core/LSignalObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "lib/core/LProcessInterface.h"
#include "lib/core/LThreadsTestSupport.h"

namespace {

using lthreads_test::AlarmTicker;
using lthreads_test::CountOpenDescriptors;
using lthreads_test::ElapsedSince;
using Clock = std::chrono::steady_clock;

// Each row takes a new event, makes all its sets before its resets, and then asks for the state
// three times, since asking must not change it.
TEST(LSignalObject, SetsAndResetsAsAManualResetEvent) {
  struct Case {
    const char* what;
    int sets;
    int resets;
    bool setAfter;
  } cases[] = {
      {"fresh", 0, 0, false},
      {"set once", 1, 0, true},
      {"set three times, reset once", 3, 1, false},
      {"reset while clear", 0, 2, false},
      // A pipe holds 64 KiB: sets beyond that find it full and still leave it set.
      {"more sets than the pipe holds", 70000, 0, true},
      {"more sets than the pipe holds, reset once", 70000, 1, false},
  };
  for (const Case& c : cases) {
    LSignalObject event;
    // Of 70000 sets, 65536 fill the pipe and the other 4464 must return without blocking, or the
    // row would never end.
    for (int i = 0; i < c.sets; ++i) event.Signal();
    // A single reset has to empty even a full pipe, because one byte left behind would still read
    // as set.
    for (int i = 0; i < c.resets; ++i) event.Reset();
    EXPECT_EQ(event.IsSignaled(), c.setAfter) << c.what;
    // It stays as it is through any number of waits.
    EXPECT_EQ(event.WaitSignal(0), c.setAfter) << c.what;
    EXPECT_EQ(event.IsSignaled(), c.setAfter) << c.what;
  }
}

TEST(LSignalObject, ZeroWaitAnswersAtOnceAndForeverWaitsForTheSet) {
  LSignalObject event;
  auto start = Clock::now();
  EXPECT_FALSE(event.WaitSignal(0));
  event.Signal();
  EXPECT_TRUE(event.WaitSignal(0));
  EXPECT_LT(ElapsedSince(start).count(), 1000);
  // Without this reset the unlimited wait below would be answered by the earlier set and not by
  // the thread.
  event.Reset();

  LSignalObject go;
  std::thread setter([&] {
    go.WaitSignal(kLWaitForever);
    event.Signal();
  });
  go.Signal();
  // The thread may set the event before or after this wait begins; both orders pass, because a set
  // lasts until it is reset.
  EXPECT_TRUE(event.WaitSignal(kLWaitForever));
  setter.join();
}

TEST(LSignalObject, DualAndTripleWakeOnAnyOfTheirEvents) {
  for (int which = 0; which < 3; ++which) {
    LSignalObject events[3];
    events[which].Signal();
    EXPECT_TRUE(events[0].WaitSignalTriple(events[1], events[2], 0)) << which;
    // With which at 2 only the third event is set, and the pair doesn't include it, so the dual
    // wait must say false.
    EXPECT_EQ(events[0].WaitSignalDual(events[1], 0), which < 2) << which;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i].IsSignaled(), i == which);
  }
  LSignalObject a, b, c;
  EXPECT_FALSE(a.WaitSignalTriple(b, c, 20));
}

TEST(LSignalObject, AnEventWithoutPipeIsNeverSetAndIgnoresSetsAndResets) {
  LSignalObjectRef none;  // -1, -1: what a failed pipe leaves
  none.Signal();
  none.Reset();
  EXPECT_FALSE(none.IsSignaled());
  EXPECT_FALSE(none.WaitSignal(10));
}

// The vector keeps all 300 events alive while the group is used: the group holds bare descriptor
// numbers and owns none of them.
TEST(LSignalObjectGroup, HoldsUpTo256EntriesAndSelectsOnAnyOfThem) {
  std::vector<std::unique_ptr<LSignalObject>> events;
  LSignalObjectGroup group;
  for (int i = 0; i < 300; ++i) {
    events.push_back(std::make_unique<LSignalObject>());
    group.Add(*events.back());
  }
  ASSERT_EQ(group.GetCount(), 256u);
  EXPECT_FALSE(group.IsSignaled());
  events[299]->Signal();  // never added: the group was full
  EXPECT_FALSE(group.IsSignaled());
  // Index 255 is the last entry that fitted, so this shows that the select reaches the end of the
  // array.
  events[255]->Signal();
  EXPECT_TRUE(group.Select(0));
  for (uint64_t i = 0; i < group.GetCount(); ++i) {
    EXPECT_EQ(group.GetEntries()[i].fd, events[i]->GetReadFd());
    EXPECT_EQ(group.GetEntries()[i].events, POLLIN);
  }
}

TEST(LSignalObjectGroup, AddingAGroupAppendsWhatFitsInOrder) {
  LSignalObject a, b;
  LSignalObjectGroup small;
  small.Add(a);
  small.Add(b);
  LSignalObjectGroup target;
  target.Add(small);
  // The count has to be fixed before copying starts: 2 entries become 4, whereas a loop chasing
  // its own growing end would run on to 256.
  target.Add(target);  // itself: doubles once
  ASSERT_EQ(target.GetCount(), 4u);
  EXPECT_EQ(target.GetEntries()[2].fd, a.GetReadFd());
  EXPECT_EQ(target.GetEntries()[3].fd, b.GetReadFd());
  // This offers 400 more entries to the 4 present; the group is full after 126 rounds and the rest
  // change nothing.
  for (int i = 0; i < 200; ++i) target.Add(small);
  EXPECT_EQ(target.GetCount(), 256u);
  EXPECT_FALSE(LSignalObjectGroup().Select(kLWaitForever)) << "an empty group answers at once";
}

TEST(LProcessInterfaceVoid, WaitsAndReports) {
  LProcessInterfaceVoid process;
  LSignalObject event;
  LSignalObjectGroup empty;
  auto start = Clock::now();
  // Nothing could ever wake a wait on an empty group, so it must report a timeout at once even
  // when no limit is given.
  EXPECT_EQ(process.ProcessWaitSignalObjectGroup(empty, kLWaitForever), kLWaitTimedOut);
  EXPECT_EQ(process.ProcessWaitSignalObjectGroupForever(empty), kLWaitTimedOut);
  EXPECT_EQ(process.ProcessWaitSignal(event, 0), kLWaitTimedOut);
  EXPECT_LT(ElapsedSince(start).count(), 1000);
  event.Signal();
  LSignalObjectGroup group;
  group.Add(event);
  EXPECT_EQ(process.ProcessWaitSignal(event, kLWaitForever), kLWaitSignaled);
  EXPECT_EQ(process.ProcessWaitSignalObjectGroup(group, 0), kLWaitSignaled);
  EXPECT_FALSE(process.IsToStop());
  start = Clock::now();
  EXPECT_FALSE(process.ProcessWait(30));
  EXPECT_GE(ElapsedSince(start).count(), 30);
}

// Process-directed SIGALRM reaches this thread, the only one of the process that runs while
// the waits are made.
TEST(LSignalObjectInterrupted, WaitsLastTheirWholeTimeThroughSignals) {
  constexpr unsigned kWaitMs = 250;
  LSignalObject clear;
  LSignalObject other;
  LSignalObjectGroup group;
  group.Add(clear);
  LProcessInterfaceVoid process;
  struct Wait {
    const char* what;
    std::function<bool()> wait;  // true when it (wrongly) reported a set event
  } waits[] = {
      {"WaitSignal", [&] { return clear.WaitSignal(kWaitMs); }},
      {"WaitSignalDual", [&] { return clear.WaitSignalDual(other, kWaitMs); }},
      {"Select", [&] { return group.Select(kWaitMs); }},
      {"void ProcessWait", [&] { return process.ProcessWait(kWaitMs); }},
      {"void ProcessWaitSignal", [&] { return process.ProcessWaitSignal(clear, kWaitMs) != kLWaitTimedOut; }},
  };
  for (const Wait& w : waits) {
    // A new ticker for each wait keeps its tick count apart from the other rows.
    AlarmTicker ticker(10);
    auto start = Clock::now();
    EXPECT_FALSE(w.wait()) << w.what;
    // A wait that gave up at the first interruption would fall short of 250 ms. The tick count
    // below shows that interruptions did arrive; without them this check would prove nothing.
    EXPECT_GE(ElapsedSince(start).count(), kWaitMs) << w.what;
    EXPECT_GE(ticker.Ticks(), 5) << w.what << ": the wait was not interrupted at all";
  }
}

TEST(LSignalObjectLeaks, TenThousandCyclesLeaveNoDescriptor) {
  const size_t before = CountOpenDescriptors();
  for (int i = 0; i < 10000; ++i) {
    LSignalObject a, b;
    LSignalObjectGroup group;
    group.Add(a);
    group.Add(b);
    // Only the second entry is set, so the select must look past the first, and the dual wait on a
    // and an event without a pipe must stay false.
    b.Signal();
    ASSERT_TRUE(group.Select(0));
    ASSERT_FALSE(a.WaitSignalDual(LSignalObjectRef(), 0));
  }
  // Both events and their pipes end with each round, so even one descriptor lost in 10000 rounds
  // would show as a difference here.
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
