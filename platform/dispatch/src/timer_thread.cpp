// The delayed-work thread and its deadline heap; see timer_thread.h.
#include "timer_thread.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "diagnostics.h"
#include "queue_internal.h"
#include "threads.h"

namespace pelkin::dispatch {

// Never deleted, so the detached thread can go on using it during process exit.
TimerThread& TimerThread::Get() {
  static TimerThread* timers = new TimerThread;
  return *timers;
}

// The entry must come with a reference to node->queue, which Run drops after submitting the node.
void TimerThread::Add(uint64_t deadline, BlockNode* node) {
  bool start = false;
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    heap_.push_back({deadline, next_sequence_++, node});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    // Only a new front changes the wake-up time: with the thread asleep until 500, adding 900
    // needs no notify, adding 300 does.
    earliest = heap_.front().node == node;
    if (!started_) start = started_ = true;
  }
  if (start) {
    if (!StartDetachedThread("dispatch-timer", Main, this)) {
      // The entries stay; the next dispatch_after tries again to start the thread.
      Complain("cannot start the timer thread: %s", std::strerror(errno));
      std::lock_guard lock(mutex_);
      started_ = false;
    }
    // No notify is needed, as a new thread looks at the heap before it waits.
    return;
  }
  if (earliest) changed_.notify_one();
}

void TimerThread::Main(void* raw_timers) { static_cast<TimerThread*>(raw_timers)->Run(); }

void TimerThread::Run() {
  // steady_clock is CLOCK_MONOTONIC, the clock of mach_absolute_time and dispatch_time.
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (heap_.empty()) {
      changed_.wait(lock);
      continue;
    }
    uint64_t now = mach_absolute_time();
    if (heap_.front().deadline > now) {
      changed_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(heap_.front().deadline)));
      // Looks again after any wake-up, since it may be spurious or mean an earlier deadline.
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    BlockNode* node = heap_.back().node;
    heap_.pop_back();
    lock.unlock();
    // Read before Submit, after which the node may already have run and be gone.
    dispatch_queue_s* queue = node->queue;
    Submit(queue, node);
    ReleaseQueue(queue);
    lock.lock();
  }
}

}  // namespace pelkin::dispatch
