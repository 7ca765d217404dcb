// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true so that each
// measurement and its baseline alternate within one run.
#include <CoreFoundation/CFRunLoop.h>
#include <benchmark/benchmark.h>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "lib/core/LLockObjectShared.h"
#include "lib/core/LQueuedNotify.h"
#include "lib/core/LSignalObject.h"

namespace {

using Clock = std::chrono::steady_clock;

void ReportLatencies(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

// One-way set-to-wake: the waiter stamps the time it woke; the setter stamped before setting.
void BM_EventSetToWake(benchmark::State& state) {
  LSignalObject go, back;
  std::atomic<int64_t> woke{0};
  std::atomic<bool> quit{false};
  std::thread waiter([&] {
    for (;;) {
      go.WaitSignal(kLWaitForever);
      woke = Clock::now().time_since_epoch().count();
      go.Reset();
      if (quit) return;
      back.Signal();
    }
  });
  std::vector<double> ns;
  for (auto _ : state) {
    const int64_t sent = Clock::now().time_since_epoch().count();
    go.Signal();
    back.WaitSignal(kLWaitForever);
    back.Reset();
    ns.push_back(static_cast<double>(woke.load() - sent));
  }
  quit = true;
  go.Signal();
  waiter.join();
  ReportLatencies(state, ns);
}
BENCHMARK(BM_EventSetToWake)->UseRealTime();

void BM_BarePipePollSetToWake(benchmark::State& state) {
  int go[2], back[2];
  if (pipe2(go, O_NONBLOCK | O_CLOEXEC) != 0 || pipe2(back, O_NONBLOCK | O_CLOEXEC) != 0) return;
  std::atomic<int64_t> woke{0};
  std::atomic<bool> quit{false};
  std::thread waiter([&] {
    char byte;
    for (;;) {
      pollfd entry{go[0], POLLIN, 0};
      poll(&entry, 1, -1);
      woke = Clock::now().time_since_epoch().count();
      while (read(go[0], &byte, 1) > 0) {
      }
      if (quit) return;
      byte = 1;
      (void)!write(back[1], &byte, 1);
    }
  });
  std::vector<double> ns;
  char byte = 1;
  for (auto _ : state) {
    const int64_t sent = Clock::now().time_since_epoch().count();
    (void)!write(go[1], &byte, 1);
    pollfd entry{back[0], POLLIN, 0};
    poll(&entry, 1, -1);
    while (read(back[0], &byte, 1) > 0) {
    }
    ns.push_back(static_cast<double>(woke.load() - sent));
  }
  quit = true;
  byte = 1;
  (void)!write(go[1], &byte, 1);
  waiter.join();
  for (int fd : {go[0], go[1], back[0], back[1]}) close(fd);
  ReportLatencies(state, ns);
}
BENCHMARK(BM_BarePipePollSetToWake)->UseRealTime();

void BM_LockObjectSharedUncontended(benchmark::State& state) {
  static LLockObjectShared lock;
  for (auto _ : state) {
    lock.LockShared();
    lock.UnlockShared();
  }
}
BENCHMARK(BM_LockObjectSharedUncontended);

void BM_StdSharedMutexUncontended(benchmark::State& state) {
  static std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock_shared();
    lock.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexUncontended);

constexpr long kBatch = 20000;

// The benchmark runs on the main thread, so the main run loop runs here.
void RunMainUntilCount(std::atomic<long>& count, long target) {
  std::thread stopper([&] {
    LSignalObject tick;
    while (count.load() < target) tick.WaitSignal(0);
    CFRunLoopStop(CFRunLoopGetMain());
  });
  CFRunLoopRun();
  stopper.join();
}

struct CountingHandler final : LQueuedNotifyDataHandler {
  std::atomic<long> nCount{0};
  void EvQueuedNotifyData(unsigned int, const void*, unsigned long value) override {
    nCount.fetch_add(static_cast<long>(value & 1) + 1 - static_cast<long>(value & 1),
                     std::memory_order_relaxed);
  }
  ~CountingHandler() { QueuedNotifyDataHandlerDestroy(); }
};

void BM_NotificationsToMainThread(benchmark::State& state) {
  CountingHandler handler;
  long target = 0;
  for (auto _ : state) {
    target += kBatch;
    std::thread poster([&] {
      LQueuedNotifyDataSender sender(&handler);
      for (long i = 0; i < kBatch; ++i) sender.NotifyData(1, int64_t{i});
    });
    RunMainUntilCount(handler.nCount, target);
    poster.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NotificationsToMainThread)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareMainQueueDispatch(benchmark::State& state) {
  std::atomic<long> count{0};
  long target = 0;
  for (auto _ : state) {
    target += kBatch;
    std::thread poster([&] {
      for (long i = 0; i < kBatch; ++i) {
        dispatch_async(dispatch_get_main_queue(), [&count, i] {
          count.fetch_add(static_cast<long>(i & 1) + 1 - static_cast<long>(i & 1),
                          std::memory_order_relaxed);
        });
      }
    });
    RunMainUntilCount(count, target);
    poster.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareMainQueueDispatch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
