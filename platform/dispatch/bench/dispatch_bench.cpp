// Costs of the work-queue layer on the IPC path: submitting to an idle serial queue and
// waiting for the block (a hand-over each time), a serial queue draining a burst, and a
// dispatch_sync round trip to an idle queue.
#include <benchmark/benchmark.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

class Latch {
public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_one();
  }
  void WaitAndReset() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
    set_ = false;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// One block at a time to an idle queue: submission, wake-up of a pool thread, run.
void BM_AsyncToIdleSerialQueueRoundTrip(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.idle", nullptr);
  Latch done;
  for (auto _ : state) {
    dispatch_async(queue, [&done] { done.Set(); });
    done.WaitAndReset();
  }
  dispatch_release(queue);
}
BENCHMARK(BM_AsyncToIdleSerialQueueRoundTrip)->UseRealTime();

// A burst of small blocks: the cost per block once batches run per hand-over.
void BM_SerialQueueBurst(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.burst", nullptr);
  const int burst = static_cast<int>(state.range(0));
  std::atomic<int> counter{0};
  Latch done;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      dispatch_async(queue, [&counter, &done, burst] {
        if (counter.fetch_add(1, std::memory_order_relaxed) + 1 == burst) done.Set();
      });
    }
    done.WaitAndReset();
    counter.store(0);
  }
  state.SetItemsProcessed(state.iterations() * burst);
  dispatch_release(queue);
}
BENCHMARK(BM_SerialQueueBurst)->Arg(1000)->UseRealTime();

void BM_SyncToIdleSerialQueue(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.sync", nullptr);
  int value = 0;
  for (auto _ : state) dispatch_sync(queue, [&value] { ++value; });
  benchmark::DoNotOptimize(value);
  dispatch_release(queue);
}
BENCHMARK(BM_SyncToIdleSerialQueue);

void BM_GlobalQueueFanOut(benchmark::State& state) {
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  dispatch_group_t group = dispatch_group_create();
  const int blocks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < blocks; ++i) dispatch_group_async(group, global, [] {});
    dispatch_group_wait(group, DISPATCH_TIME_FOREVER);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
  dispatch_release(group);
}
BENCHMARK(BM_GlobalQueueFanOut)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
