/*
 * Checks what a target sees when a worker reports through LThreadNotifyInterface. Deliveries runs
 * a body on a Reporter, waits for it to finish, then lets the main thread run until the expected
 * number of reports has arrived, and returns TargetLog's entries for comparison. The last test
 * skips the thread and the queue and calls the delivery method directly.
 */
#include "lib/core/LThreadNotifyInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/LMainThread.h"
#include "lib/core/LNotifyTestSupport.h"

namespace {

using lnotify_test::RunMainUntil;

// The target on the main thread: a log of the reports in arrival order.
class TargetLog final : public LProcessInterface {
public:
  bool IsToStop() override { return false; }
  bool ProcessWait(unsigned) override { return false; }
  int ProcessWaitSignal(LSignalObjectRef, unsigned) override { return kLWaitTimedOut; }
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup&, unsigned) override { return kLWaitTimedOut; }
  void SetError(const char* text) override { Add("error:" + std::string(text)); }
  void SetStatus(const char* text, int line) override { Add("status" + std::to_string(line) + ":" + text); }
  void SetProgress(double fraction) override { Add("progress:" + std::to_string(fraction)); }
  void SetProgressIndeterminateOn() override { Add("on"); }
  void SetProgressIndeterminateOff() override { Add("off"); }

  std::vector<std::string> vLog;  // main thread only
  std::atomic<int> nCount{0};
  std::atomic<int> nOffMain{0};

private:
  void Add(std::string entry) {
    // Counted here and compared with 0 in Deliveries, so a report on the wrong thread fails the
    // test even when its text is right.
    if (!LIsMainThread()) ++nOffMain;
    vLog.push_back(std::move(entry));
    ++nCount;
  }
};

class Reporter : public LThreadNotifyInterface {
public:
  Reporter(LProcessInterface* target, std::function<void(LThreadNotifyInterface&)> body)
      : LThreadNotifyInterface(target), fBody(std::move(body)) {}

protected:
  void ThreadMain() override { fBody(*this); }

private:
  // The running body uses this member, which goes before the base destructor runs; Deliveries
  // therefore wraps Reporter in LThreadFinal.
  std::function<void(LThreadNotifyInterface&)> fBody;
};

// Runs the body on the worker and returns what reached the target on the main thread.
std::vector<std::string> Deliveries(std::function<void(LThreadNotifyInterface&)> body, int expected) {
  // Declared outside the inner block so that it outlives the worker, which holds a pointer to it.
  TargetLog target;
  {
    LThreadFinal<Reporter> worker(&target, std::move(body));
    worker.Start(0);
    // The main thread blocks here until the body is done, so all reports are queued before the
    // first is delivered. The status case below depends on that.
    EXPECT_TRUE(worker.GetFinishedEvent().WaitSignal(30000));
    EXPECT_TRUE(RunMainUntil([&] { return target.nCount.load() >= expected; }));
  }
  EXPECT_EQ(target.nOffMain.load(), 0);
  return target.vLog;
}

TEST(LThreadNotifyInterface, ReportsReachTheTargetAsTheCodeTableSays) {
  using Log = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(LThreadNotifyInterface&)> body;
    Log expected;
  } cases[] = {
      {"empty error", [](LThreadNotifyInterface& w) { w.SetError(""); }, {"error:"}},
      {"error", [](LThreadNotifyInterface& w) { w.SetErrorF("disk %d", 2); }, {"error:disk 2"}},
      {"three status updates show the last text three times",
       [](LThreadNotifyInterface& w) {
         w.SetStatus("a", 0);
         w.SetStatus("b", 0);
         w.SetStatus("c", 0);
       },
       {"status0:c", "status0:c", "status0:c"}},
      {"line 2 does nothing, line 1 works",
       [](LThreadNotifyInterface& w) {
         // Posts nothing, so only one delivery is expected.
         w.SetStatus("x", 2);
         w.SetStatus("y", 1);
       },
       {"status1:y"}},
      {"progress in whole percent",
       [](LThreadNotifyInterface& w) { w.SetProgress(0.505); },
       {"progress:" + std::to_string(0.5)}},
      {"negative and NaN progress clamp to 0, above 1 to 1",
       [](LThreadNotifyInterface& w) {
         w.SetProgress(-0.25);
         // NaN fails every comparison, so it takes the same path as the negative value; 7.0
         // becomes 1.0, travels as 100 and arrives as 1.0.
         w.SetProgress(0.0 / 0.0);
         w.SetProgress(7.0);
       },
       {"progress:" + std::to_string(0.0), "progress:" + std::to_string(0.0), "progress:" + std::to_string(1.0)}},
      {"indeterminate on and off",
       [](LThreadNotifyInterface& w) {
         w.SetProgressIndeterminateOn();
         w.SetProgressIndeterminateOff();
       },
       {"on", "off"}},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Deliveries(c.body, static_cast<int>(c.expected.size())), c.expected) << c.what;
  }
}

TEST(LThreadNotifyInterface, AStatusLineIsCutTo259Bytes) {
  const std::string longText(400, 's');
  // 259 is the 260-byte line less its ending zero; the text is ASCII, so the cut does not move
  // back.
  auto log = Deliveries([&](LThreadNotifyInterface& w) { w.SetStatus(longText.c_str(), 0); }, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "status0:" + std::string(259, 's'));
}

TEST(LThreadNotifyInterface, UnknownCodesAreIgnored) {
  TargetLog target;
  LThreadFinal<Reporter> worker(&target, [](LThreadNotifyInterface&) {});
  // 6 is one past the last code. The worker is never started, and the call runs on this thread, so
  // the log can be read at once.
  worker.EvQueuedNotifyData(6, nullptr, 0);
  worker.EvQueuedNotifyData(0, nullptr, 0);  // an error without its payload
  EXPECT_TRUE(target.vLog.empty());
}

}  // namespace
