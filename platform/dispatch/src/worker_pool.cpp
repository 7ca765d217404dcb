// The shared pool: ready list, worker threads and the stall monitor; see worker_pool.h for
// the growth and shrink rules. Everything below is guarded by the pool mutex unless noted.
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "diagnostics.h"
#include "queue_internal.h"
#include "threads.h"

namespace pelkin::dispatch {

struct WorkerPool::Worker {
  WorkerPool* pool;
  // Bumped when the thread takes an item and after each block; read by the monitor.
  std::atomic<uint64_t> progress{0};
  bool busy = false;       // REQUIRES: pool mutex
  uint64_t last_seen = 0;  // the monitor's previous reading; REQUIRES: pool mutex
};

namespace {

thread_local std::atomic<uint64_t>* tl_progress = nullptr;

unsigned BaseThreads() {
  unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 2u, 64u);
}

void RunItem(WorkItem* item) noexcept {
  if (item->kind == WorkItem::Kind::kSerialQueue) {
    DrainSerial(static_cast<dispatch_queue_s*>(item));
  } else {
    RunConcurrentBlock(static_cast<BlockNode*>(item));
  }
}

}  // namespace

WorkerPool& WorkerPool::Get() {
  // Never destroyed: pool threads may outlive static destruction.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

WorkerPool::WorkerPool() : base_threads_(BaseThreads()) {}

void WorkerPool::NoteProgress() noexcept {
  if (tl_progress != nullptr) tl_progress->fetch_add(1, std::memory_order_relaxed);
}

void WorkerPool::Push(WorkItem* item) {
  std::unique_lock lock(mutex_);
  ready_.push_back(item);
  ready_count_.fetch_add(1, std::memory_order_relaxed);
  // One wake-up in flight at a time: the thread it wakes summons the next if work remains, so
  // a burst of pushes does not wake every idle thread to fight over the lock.
  if (wakeups_ > 0) return;
  SummonLocked(lock);
}

void WorkerPool::SummonLocked(std::unique_lock<std::mutex>& lock) {
  if (idle_ > 0) {
    ++wakeups_;
    lock.unlock();
    work_ready_.notify_one();
    return;
  }
  if (thread_count_ < base_threads_) {
    StartWorkerLocked(lock);
    return;
  }
  if (monitor_watching_) {
    lock.unlock();
    return;
  }
  monitor_watching_ = true;
  if (monitor_started_) {
    lock.unlock();
    monitor_wake_.notify_one();
    return;
  }
  monitor_started_ = true;
  lock.unlock();
  if (!StartDetachedThread("dispatch-watch", MonitorMain, this)) {
    Complain("cannot start the pool monitor: %s", std::strerror(errno));
    lock.lock();
    monitor_started_ = false;
    monitor_watching_ = false;
    lock.unlock();
  }
}

void WorkerPool::Requeue(WorkItem* item) {
  std::lock_guard lock(mutex_);
  ready_.push_back(item);
  ready_count_.fetch_add(1, std::memory_order_relaxed);
}

void WorkerPool::StartWorkerLocked(std::unique_lock<std::mutex>& lock) {
  ++thread_count_;
  auto* worker = new Worker{this};
  lock.unlock();
  if (StartDetachedThread("dispatch-worker", WorkerMain, worker)) return;
  int error = errno;
  delete worker;
  lock.lock();
  --thread_count_;
  bool stranded = thread_count_ == 0;
  lock.unlock();
  // The items stay queued; the next push or the monitor tries again.
  Complain("cannot start a pool thread: %s%s", std::strerror(error),
           stranded ? " (no thread left to run queued work)" : "");
}

void WorkerPool::WorkerMain(void* raw_worker) {
  auto* worker = static_cast<Worker*>(raw_worker);
  worker->pool->RunWorker(worker);
}

void WorkerPool::RunWorker(Worker* self) {
  tl_progress = &self->progress;
  std::unique_lock lock(mutex_);
  workers_.push_back(self);
  for (;;) {
    if (WorkItem* item = ready_.pop_front()) {
      ready_count_.fetch_sub(1, std::memory_order_relaxed);
      self->busy = true;
      self->progress.fetch_add(1, std::memory_order_relaxed);
      if (!ready_.empty() && wakeups_ == 0) {
        SummonLocked(lock);
      } else {
        lock.unlock();
      }
      RunItem(item);
      lock.lock();
      self->busy = false;
      continue;
    }
    ++idle_;
    bool woken = work_ready_.wait_for(lock, kIdleExit, [this] { return wakeups_ > 0; });
    --idle_;
    if (woken) {
      --wakeups_;
      continue;
    }
    if (ready_.empty() && thread_count_ > base_threads_) break;
  }
  --thread_count_;
  workers_.erase(std::find(workers_.begin(), workers_.end(), self));
  lock.unlock();
  tl_progress = nullptr;
  delete self;
}

void WorkerPool::MonitorMain(void* raw_pool) { static_cast<WorkerPool*>(raw_pool)->RunMonitor(); }

unsigned WorkerPool::CountStalledLocked() {
  unsigned stalled = 0;
  for (Worker* worker : workers_) {
    uint64_t progress = worker->progress.load(std::memory_order_relaxed);
    if (worker->busy && progress == worker->last_seen) ++stalled;
    worker->last_seen = progress;
  }
  return stalled;
}

void WorkerPool::RunMonitor() {
  std::unique_lock lock(mutex_);
  for (;;) {
    monitor_wake_.wait(lock, [this] { return monitor_watching_; });
    CountStalledLocked();  // a fresh baseline: readings from an earlier watch are stale
    while (!ready_.empty()) {
      monitor_wake_.wait_for(lock, kStallTick);
      if (ready_.empty()) break;
      unsigned stalled = CountStalledLocked();
      unsigned progressing = thread_count_ - std::min(stalled, thread_count_);
      if (idle_ <= wakeups_ && progressing < base_threads_ && thread_count_ < kMaxThreads) {
        StartWorkerLocked(lock);
        lock.lock();
      }
    }
    monitor_watching_ = false;
  }
}

}  // namespace pelkin::dispatch
