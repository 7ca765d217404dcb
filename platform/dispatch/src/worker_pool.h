// The shared thread pool that runs every queue except the main queue.
//
// Work items wait in one FIFO. A push wakes an idle thread if there is one, else starts a
// thread while the pool is below its base size (the number of processors), else asks the
// monitor to watch. Only one wake-up is in flight at a time; the thread woken takes an item
// and, if more wait, summons the next thread the same way. The monitor looks every kStallTick while work is waiting and adds a thread
// whenever fewer than the base size of threads are making progress, because the others are
// stuck in blocks that wait (for a child process, a peer, dispatch_sync); the pool thus grows
// up to kMaxThreads while blocks block, and threads beyond the base size end after
// kIdleExit without work. Threads are detached and the pool is never destroyed, so neither
// process exit nor an unloaded driver waits for or tears down a running thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "work_item.h"

namespace pelkin::dispatch {

class WorkerPool {
public:
  static constexpr unsigned kMaxThreads = 128;
  static constexpr std::chrono::milliseconds kStallTick{20};
  static constexpr std::chrono::seconds kIdleExit{5};

  static WorkerPool& Get();

  void Push(WorkItem* item);

  // For a pool thread at the end of a serial queue's batch: true when other items wait for a
  // thread, so the queue should give way. A racy reading is fine; it only decides fairness.
  bool OthersWaiting() const noexcept { return ready_count_.load(std::memory_order_relaxed) > 0; }

  // Puts a serial queue back at the end of the line from a pool thread that is about to take
  // the next item itself: nobody needs waking for it.
  void Requeue(WorkItem* item);

  // Called for each block run on a pool thread, so the monitor can tell a thread that makes
  // progress from one that is stuck. Does nothing on other threads.
  static void NoteProgress() noexcept;

private:
  struct Worker;

  WorkerPool();
  static void WorkerMain(void* raw_worker);
  static void MonitorMain(void* raw_pool);
  void RunWorker(Worker* self);
  void RunMonitor();
  // Gets a thread for waiting work: wakes an idle one, else starts one below the base size,
  // else has the monitor watch. REQUIRES: mutex_ held by `lock`, no wake-up in flight;
  // returns with it released.
  void SummonLocked(std::unique_lock<std::mutex>& lock);
  // REQUIRES: mutex_ held by `lock`; returns with it released.
  void StartWorkerLocked(std::unique_lock<std::mutex>& lock);
  // REQUIRES: mutex_ held.
  unsigned CountStalledLocked();

  const unsigned base_threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable monitor_wake_;
  IntrusiveList<WorkItem> ready_;
  std::atomic<size_t> ready_count_{0};  // written under mutex_, read without it
  std::vector<Worker*> workers_;
  unsigned thread_count_ = 0;  // includes threads being started
  unsigned idle_ = 0;
  unsigned wakeups_ = 0;  // notifications sent and not yet taken by a waking thread
  bool monitor_started_ = false;
  bool monitor_watching_ = false;
};

}  // namespace pelkin::dispatch
