// Threads, locks and notifications, each beside the bare system primitive doing the same work,
// alternated batch by batch in one loop in random order (see paired_ratio.h): an event's
// set-to-wake latency against a pipe with poll, the shared lock against std::shared_mutex, and
// notifications to the main thread against a bare main-queue dispatch of the same work.
#include <CoreFoundation/CFRunLoop.h>
#include <benchmark/benchmark.h>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench/paired_ratio.h"
#include "lib/core/LLockObjectShared.h"
#include "lib/core/LQueuedNotify.h"
#include "lib/core/LSignalObject.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWakesPerBatch = 200;
constexpr int kWakePairs = 100;
constexpr int kLocksPerBatch = 20000;
constexpr int kLockPairs = 300;
constexpr long kNotificationsPerBatch = 20000;
constexpr int kNotificationPairs = 30;
constexpr int kWarmUpPairs = 3;

int64_t Now() { return Clock::now().time_since_epoch().count(); }

// One batch's one-way latencies (seconds): the median, and the p99 kept beside it.
struct Latencies {
  std::vector<double> p99;
  double Take(std::vector<double>& seconds) {
    std::sort(seconds.begin(), seconds.end());
    p99.push_back(seconds[std::min(seconds.size() - 1, seconds.size() * 99 / 100)]);
    return seconds[seconds.size() / 2];
  }
};

// A waiter thread on an LSignalObject: it stamps the time it woke and answers.
class EventPingPong {
public:
  EventPingPong() : waiter_([this] { Serve(); }) {}
  ~EventPingPong() {
    quit_ = true;
    go_.Signal();
    waiter_.join();
  }
  // One-way latencies of a batch of wakes.
  double Batch(Latencies& latencies) {
    std::vector<double> seconds;
    seconds.reserve(kWakesPerBatch);
    for (int i = 0; i < kWakesPerBatch; ++i) {
      const int64_t sent = Now();
      go_.Signal();
      back_.WaitSignal(kLWaitForever);
      back_.Reset();
      seconds.push_back(static_cast<double>(woke_.load() - sent) * 1e-9);
    }
    return latencies.Take(seconds);
  }

private:
  void Serve() {
    for (;;) {
      go_.WaitSignal(kLWaitForever);
      woke_ = Now();
      go_.Reset();
      if (quit_) return;
      back_.Signal();
    }
  }
  LSignalObject go_, back_;
  std::atomic<int64_t> woke_{0};
  std::atomic<bool> quit_{false};
  std::thread waiter_;
};

// The same over two pipes and poll.
class PipePingPong {
public:
  PipePingPong() {
    ok_ = pipe2(go_, O_NONBLOCK | O_CLOEXEC) == 0 && pipe2(back_, O_NONBLOCK | O_CLOEXEC) == 0;
    if (ok_) waiter_ = std::thread([this] { Serve(); });
  }
  ~PipePingPong() {
    if (!ok_) return;
    quit_ = true;
    const char byte = 1;
    (void)!write(go_[1], &byte, 1);
    waiter_.join();
    for (int fd : {go_[0], go_[1], back_[0], back_[1]}) close(fd);
  }
  bool Ok() const { return ok_; }
  double Batch(Latencies& latencies) {
    std::vector<double> seconds;
    seconds.reserve(kWakesPerBatch);
    char byte = 1;
    for (int i = 0; i < kWakesPerBatch; ++i) {
      const int64_t sent = Now();
      (void)!write(go_[1], &byte, 1);
      pollfd entry{back_[0], POLLIN, 0};
      poll(&entry, 1, -1);
      while (read(back_[0], &byte, 1) > 0) {}
      seconds.push_back(static_cast<double>(woke_.load() - sent) * 1e-9);
    }
    return latencies.Take(seconds);
  }

private:
  void Serve() {
    char byte;
    for (;;) {
      pollfd entry{go_[0], POLLIN, 0};
      poll(&entry, 1, -1);
      woke_ = Now();
      while (read(go_[0], &byte, 1) > 0) {}
      if (quit_) return;
      byte = 1;
      (void)!write(back_[1], &byte, 1);
    }
  }
  int go_[2] = {-1, -1}, back_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int64_t> woke_{0};
  std::atomic<bool> quit_{false};
  std::thread waiter_;
};

// The ratio is the event's one-way latency over the pipe's, per batch of wakes: the medians',
// and the p99s' beside them.
void BM_EventSetToWakeBesidePipePoll(benchmark::State& state) {
  EventPingPong event;
  PipePingPong pipe;
  if (!pipe.Ok()) {
    state.SkipWithError("no pipes");
    return;
  }
  Latencies eventLatencies, pipeLatencies;
  const paired::Times medians = paired::Run(
      state, kWarmUpPairs, [&] { return event.Batch(eventLatencies); }, [&] { return pipe.Batch(pipeLatencies); });
  paired::Report(state, medians, "set-to-wake median per batch, event / pipe with poll", 0);
  if (medians.ratios.empty()) return;
  // The warm-up batches come first in both lists.
  paired::Times p99;
  p99.measured.assign(eventLatencies.p99.begin() + kWarmUpPairs, eventLatencies.p99.end());
  p99.baseline.assign(pipeLatencies.p99.begin() + kWarmUpPairs, pipeLatencies.p99.end());
  for (size_t i = 0; i < p99.measured.size() && i < p99.baseline.size(); ++i)
    p99.ratios.push_back(p99.measured[i] / p99.baseline[i]);
  paired::Report(state, p99, "set-to-wake p99 per batch, event / pipe with poll", 0, "p99_");
}
BENCHMARK(BM_EventSetToWakeBesidePipePoll)->UseManualTime()->Iterations(kWakePairs)->Unit(benchmark::kMicrosecond);

// The ratio is the time of a batch of uncontended shared lock and unlock pairs.
void BM_LockObjectSharedBesideStdSharedMutex(benchmark::State& state) {
  static LLockObjectShared ours;
  static std::shared_mutex standard;
  const paired::Times times = paired::Run(
      state, kWarmUpPairs,
      [&] {
        return paired::TimeCall([&] {
          for (int i = 0; i < kLocksPerBatch; ++i) {
            ours.LockShared();
            ours.UnlockShared();
          }
          return true;
        });
      },
      [&] {
        return paired::TimeCall([&] {
          for (int i = 0; i < kLocksPerBatch; ++i) {
            standard.lock_shared();
            standard.unlock_shared();
          }
          return true;
        });
      });
  paired::Report(state, times, "uncontended shared lock and unlock, LLockObjectShared / std::shared_mutex", 0);
}
BENCHMARK(BM_LockObjectSharedBesideStdSharedMutex)
    ->UseManualTime()
    ->Iterations(kLockPairs)
    ->Unit(benchmark::kMicrosecond);

// Counts notifications on the main thread and stops its run loop at the batch's last one, so
// that the run loop returns with no thread watching the count.
struct CountingHandler final : LQueuedNotifyDataHandler {
  long count = 0, target = 0;  // the main thread's
  void EvQueuedNotifyData(unsigned int, const void*, unsigned long) override {
    if (++count == target) CFRunLoopStop(CFRunLoopGetMain());
  }
  ~CountingHandler() { QueuedNotifyDataHandlerDestroy(); }
};

struct BareCount {
  long count = 0, target = 0;  // the main thread's
};

// The ratio is the time of a batch of notifications posted from another thread until the main
// thread has handled the last; the benchmark runs on the main thread, so its run loop runs here.
void BM_NotificationsToMainThreadBesideBareDispatch(benchmark::State& state) {
  CountingHandler handler;
  BareCount bare;
  const paired::Times times = paired::Run(
      state, kWarmUpPairs,
      [&] {
        return paired::TimeCall([&] {
          handler.target += kNotificationsPerBatch;
          std::thread poster([&] {
            LQueuedNotifyDataSender sender(&handler);
            for (long i = 0; i < kNotificationsPerBatch; ++i) sender.NotifyData(1, int64_t{i});
          });
          CFRunLoopRun();
          poster.join();
          return handler.count == handler.target;
        });
      },
      [&] {
        return paired::TimeCall([&] {
          bare.target += kNotificationsPerBatch;
          std::thread poster([&] {
            for (long i = 0; i < kNotificationsPerBatch; ++i)
              dispatch_async(dispatch_get_main_queue(), [&bare] {
                if (++bare.count == bare.target) CFRunLoopStop(CFRunLoopGetMain());
              });
          });
          CFRunLoopRun();
          poster.join();
          return bare.count == bare.target;
        });
      });
  paired::Report(state, times, "20000 notifications to the main thread, LQueuedNotify / bare main-queue dispatch", 0);
  if (!times.ratios.empty()) {
    state.counters["ours_per_s"] = kNotificationsPerBatch / paired::Median(times.measured);
    state.counters["bare_per_s"] = kNotificationsPerBatch / paired::Median(times.baseline);
  }
}
BENCHMARK(BM_NotificationsToMainThreadBesideBareDispatch)
    ->UseManualTime()
    ->Iterations(kNotificationPairs)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
