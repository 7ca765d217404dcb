#include "lib/core/LQueuedNotify.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dispatch/dispatch.h>

#include "lib/core/LMainThread.h"
#include "lib/core/LNotifyTestSupport.h"

namespace {

using lnotify_test::RunMainUntil;

// Runs the main queue until everything queued on it before this call has run.
bool RunMainQueueDry() {
  auto marker = std::make_shared<std::atomic<bool>>(false);
  dispatch_async(dispatch_get_main_queue(), [marker] { marker->store(true); });
  return RunMainUntil([marker] { return marker->load(); });
}

// Records what reaches the main thread: per sender (code), the integers in arrival order.
class Recorder final : public LQueuedNotifyDataHandler {
public:
  explicit Recorder(int senders) : vLast(static_cast<size_t>(senders), -1) {}
  ~Recorder() { QueuedNotifyDataHandlerDestroy(); }

  void EvQueuedNotifyData(unsigned int code, const void* data, unsigned long length) override {
    if (!LIsMainThread()) ++nOffMain;
    if (data != nullptr) {
      sLastPayload.assign(static_cast<const char*>(data), length);
    } else if (code < vLast.size()) {
      if (static_cast<long>(length) != vLast[code] + 1) ++nOutOfOrder;
      vLast[code] = static_cast<long>(length);
    }
    ++nDelivered;
  }

  std::atomic<long> nDelivered{0};
  std::atomic<int> nOffMain{0};
  std::atomic<int> nOutOfOrder{0};
  std::vector<long> vLast;  // main thread only
  std::string sLastPayload;
};

TEST(LQueuedNotify, EightSendersOfAHundredThousandArriveAllInOrderOnTheMainThread) {
  constexpr int kSenders = 8;
  constexpr long kEach = 100000;
  Recorder recorder(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&recorder, s] {
      LQueuedNotifyDataSender sender(&recorder);
      for (long i = 0; i < kEach; ++i) sender.NotifyData(static_cast<unsigned>(s), int64_t{i});
    });
  }
  EXPECT_TRUE(RunMainUntil([&] { return recorder.nDelivered.load() == kSenders * kEach; }, 240000));
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(recorder.nDelivered.load(), kSenders * kEach);
  EXPECT_EQ(recorder.nOutOfOrder.load(), 0);
  EXPECT_EQ(recorder.nOffMain.load(), 0);
}

TEST(LQueuedNotify, ThePayloadIsCopiedAtPosting) {
  Recorder recorder(1);
  LQueuedNotifyDataSender sender(&recorder);
  char buffer[] = "first";
  sender.NotifyData(7, buffer, sizeof buffer);
  std::strcpy(buffer, "XXXXX");
  ASSERT_TRUE(RunMainUntil([&] { return recorder.nDelivered.load() == 1; }));
  EXPECT_EQ(recorder.sLastPayload, std::string("first", 6));
  LQueuedNotifyDataSender nobody;
  nobody.NotifyData(1);  // no handler: nothing, no crash
}

// Notifications queued before teardown are never delivered, and teardown from another thread
// while deliveries run waits for the running one: none reaches the handler after it.
TEST(LQueuedNotify, NothingIsDeliveredAfterTeardownFromAnyThread) {
  for (int round = 0; round < 20; ++round) {
    auto recorder = std::make_unique<Recorder>(1);
    std::atomic<bool> tornDown{false};
    std::atomic<long> afterTeardown{0};
    struct Probe final : LQueuedNotifyDataHandler {
      std::atomic<bool>* pTornDown;
      std::atomic<long>* pAfter;
      std::atomic<long> nSeen{0};
      void EvQueuedNotifyData(unsigned int, const void*, unsigned long) override {
        if (pTornDown->load()) ++*pAfter;
        ++nSeen;
      }
      ~Probe() { QueuedNotifyDataHandlerDestroy(); }
    };
    auto probe = std::make_unique<Probe>();
    probe->pTornDown = &tornDown;
    probe->pAfter = &afterTeardown;
    LQueuedNotifyDataSender sender(probe.get());
    for (int i = 0; i < 2000; ++i) sender.NotifyData(1);
    std::thread killer([&] {
      while (probe->nSeen.load() < 100) std::this_thread::yield();
      probe->QueuedNotifyDataHandlerDestroy();
      tornDown = true;
    });
    EXPECT_TRUE(RunMainUntil([&] { return tornDown.load(); }));
    killer.join();
    // What was still queued runs before a marker queued now, and must reach nobody.
    EXPECT_TRUE(RunMainQueueDry());
    EXPECT_EQ(afterTeardown.load(), 0);
  }
}

TEST(LQueuedNotify, AQueuedNotificationIsNeverDeliveredAfterTeardown) {
  Recorder recorder(1);
  LQueuedNotifyDataSender sender(&recorder);
  for (int i = 0; i < 10; ++i) sender.NotifyData(0, int64_t{i});
  recorder.QueuedNotifyDataHandlerDestroy();
  sender.NotifyData(0, int64_t{10});
  EXPECT_TRUE(RunMainQueueDry());
  EXPECT_EQ(recorder.nDelivered.load(), 0);
}

TEST(LThreadQueuedNotify, RunsAtOnceOnTheMainThreadAndLaterFromOthers) {
  struct Bell final : LThreadQueuedNotify {
    std::atomic<int> nRang{0};
    std::atomic<int> nOffMain{0};
    void EvThreadQueuedNotify() override {
      if (!LIsMainThread()) ++nOffMain;
      ++nRang;
    }
    ~Bell() override { ThreadQueuedNotifyDestroy(); }
  } bell;
  bell.PostQueueNotify();
  EXPECT_EQ(bell.nRang.load(), 1) << "on the main thread it runs before it returns";
  std::thread other([&] {
    bell.PostQueueNotify();
    bell.PostQueueNotify();
  });
  other.join();
  EXPECT_EQ(bell.nRang.load(), 1) << "from another thread it waits for the main thread";
  EXPECT_TRUE(RunMainUntil([&] { return bell.nRang.load() == 3; }));
  EXPECT_EQ(bell.nOffMain.load(), 0);
}

}  // namespace
