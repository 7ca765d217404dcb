// Serial, concurrent and main queues: submission, draining, dispatch_sync, suspension and the
// queue functions of the public API. The ownership rules are in queue_internal.h.
#include <dispatch/queue.h>
#include <mach/mach_time.h>

#include "diagnostics.h"
#include "group_internal.h"
#include "main_loop.h"
#include "queue_internal.h"
#include "timer_thread.h"
#include "worker_pool.h"

const dispatch_queue_attr_s pelkin_dispatch_queue_attr_concurrent{true};

namespace pelkin::dispatch {
namespace {

using Type = dispatch_queue_s::Type;

// Blocks a serial queue runs per turn before it goes to the back of the pool's line, so that
// a busy queue cannot hold a thread while other queues wait. Long enough that a burst of small
// blocks costs one hand-over per batch, not one per block.
constexpr unsigned kSerialBatch = 64;

thread_local CurrentQueueScope* tl_innermost = nullptr;

dispatch_queue_s* MainQueue() {
  static dispatch_queue_s* queue = new dispatch_queue_s("main", Type::kMain, true);
  return queue;
}

bool IsGlobal(const dispatch_queue_s* queue) { return queue->immortal && queue->type == Type::kConcurrent; }

// The queue's token is out and someone must drain it.
void Schedule(dispatch_queue_s* queue) {
  if (queue->type == Type::kMain) {
    WakeMainRunLoop();
  } else {
    WorkerPool::Get().Push(queue);
  }
}

void RunNode(BlockNode* node) noexcept {
  node->block();
  dispatch_group_s* group = node->group;
  delete node;  // the block's captures go before the group can report completion
  if (group != nullptr) LeaveGroup(group);
  WorkerPool::NoteProgress();
}

// Called by a dispatch_sync caller when it is done with a serial queue's token. A sync caller
// waiting next in line gets the token straight away: routing it through the pool would make a
// chain of sync callers on pool threads wait for a free thread that they themselves occupy.
void ReturnToken(dispatch_queue_s* queue) noexcept {
  bool reschedule = false;
  bool idle = false;
  BlockNode* next_sync = nullptr;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->suspend_count > 0 || queue->pending.empty()) {
      queue->active = false;
      idle = queue->pending.empty();
    } else if (queue->pending.front()->action == BlockNode::Action::kHandOver) {
      next_sync = queue->pending.pop_front();
    } else {
      reschedule = true;
    }
  }
  if (next_sync != nullptr) {
    next_sync->waiter->Signal();
  } else if (reschedule) {
    Schedule(queue);
  } else if (idle) {
    ReleaseQueue(queue);
  }
}

void SubmitSerial(dispatch_queue_s* queue, BlockNode* node) {
  bool schedule;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->pending.empty() && !queue->active) RetainQueue(queue);
    queue->pending.push_back(node);
    schedule = !queue->active && queue->suspend_count == 0;
    if (schedule) queue->active = true;
  }
  if (schedule) Schedule(queue);
}

void SubmitConcurrent(dispatch_queue_s* queue, BlockNode* node) {
  if (!IsGlobal(queue)) {
    RetainQueue(queue);  // dropped by RunConcurrentBlock
    std::lock_guard lock(queue->mutex);
    if (queue->suspend_count > 0) {
      queue->pending.push_back(node);
      return;
    }
  }
  WorkerPool::Get().Push(node);
}

[[noreturn]] void SyncDeadlock(const dispatch_queue_s* queue) {
  Fatal("dispatch_sync for queue \"%s\" from one of its own blocks would wait forever", queue->label.c_str());
}

void SyncSerial(dispatch_queue_s* queue, dispatch_block_t& block) {
  if (CurrentQueueScope::IsCurrent(queue)) SyncDeadlock(queue);
  SyncWaiter waiter;
  if (queue->type == Type::kMain) {
    BlockNode marker(std::move(block), queue);
    marker.waiter = &waiter;
    marker.action = BlockNode::Action::kRunThenSignal;
    SubmitSerial(queue, &marker);
    waiter.Wait();
    return;
  }
  BlockNode marker(nullptr, queue);
  marker.waiter = &waiter;
  marker.action = BlockNode::Action::kHandOver;
  bool owned = false;
  {
    std::lock_guard lock(queue->mutex);
    if (!queue->active && queue->pending.empty() && queue->suspend_count == 0) {
      queue->active = true;
      RetainQueue(queue);
      owned = true;
    } else {
      // Busy: the drainer passes the token when it reaches the marker. Idle but suspended:
      // the marker waits for dispatch_resume like any block.
      if (queue->pending.empty() && !queue->active) RetainQueue(queue);
      queue->pending.push_back(&marker);
    }
  }
  if (!owned) waiter.Wait();
  struct TokenReturn {
    dispatch_queue_s* queue;
    ~TokenReturn() { ReturnToken(queue); }
  } give_back{queue};
  CurrentQueueScope scope(queue);
  block();
}

void SyncConcurrent(dispatch_queue_s* queue, dispatch_block_t& block) {
  SyncWaiter waiter;
  BlockNode marker(nullptr, queue);
  marker.waiter = &waiter;
  marker.action = BlockNode::Action::kHandOver;
  bool suspended = false;
  if (!IsGlobal(queue)) {
    std::lock_guard lock(queue->mutex);
    suspended = queue->suspend_count > 0;
    if (suspended) queue->pending.push_back(&marker);
  }
  if (suspended) waiter.Wait();
  CurrentQueueScope scope(queue);
  block();
}

bool CheckArguments(const char* function, dispatch_queue_t queue, const dispatch_block_t& block) {
  if (queue == nullptr) {
    Complain("%s: null queue, block dropped", function);
    return false;
  }
  if (!block) {
    Complain("%s: empty block ignored", function);
    return false;
  }
  return true;
}

}  // namespace

CurrentQueueScope::CurrentQueueScope(dispatch_queue_s* queue) noexcept : queue_(queue), outer_(tl_innermost) {
  tl_innermost = this;
}

CurrentQueueScope::~CurrentQueueScope() { tl_innermost = outer_; }

dispatch_queue_s* CurrentQueueScope::Innermost() noexcept {
  return tl_innermost != nullptr ? tl_innermost->queue_ : nullptr;
}

bool CurrentQueueScope::IsCurrent(const dispatch_queue_s* queue) noexcept {
  for (const CurrentQueueScope* scope = tl_innermost; scope != nullptr; scope = scope->outer_) {
    if (scope->queue_ == queue) return true;
  }
  return false;
}

void RetainQueue(dispatch_queue_s* queue) noexcept {
  if (!queue->immortal) queue->refs.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseQueue(dispatch_queue_s* queue) noexcept {
  if (queue->immortal) return;
  if (queue->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete queue;
}

void Submit(dispatch_queue_s* queue, BlockNode* node) {
  if (queue->type == Type::kConcurrent) {
    SubmitConcurrent(queue, node);
  } else {
    SubmitSerial(queue, node);
  }
}

void DrainSerial(dispatch_queue_s* queue) noexcept {
  CurrentQueueScope scope(queue);
  // The main run loop takes one block per turn so that a stop request is seen between blocks.
  // Pool threads take everything pending under one lock and run it without the lock, so that
  // producers and the drainer do not meet on the mutex once per block.
  const bool one_per_turn = queue->type == Type::kMain;
  IntrusiveList<BlockNode> taken;
  unsigned ran = 0;
  for (;;) {
    if (taken.empty()) {
      std::unique_lock lock(queue->mutex);
      if (queue->suspend_count > 0 || queue->pending.empty()) {
        queue->active = false;
        bool idle = queue->pending.empty();
        lock.unlock();
        if (idle) ReleaseQueue(queue);
        return;
      }
      if (one_per_turn && ran == 1) {
        lock.unlock();
        Schedule(queue);
        return;
      }
      if (one_per_turn) {
        taken.push_back(queue->pending.pop_front());
      } else {
        taken = queue->pending.take();
      }
    }
    if (ran >= kSerialBatch && !one_per_turn) {
      ran = 0;
      if (WorkerPool::Get().OthersWaiting()) {
        {
          std::lock_guard lock(queue->mutex);
          queue->pending.prepend(taken);
        }
        WorkerPool::Get().Requeue(queue);
        return;
      }
      // Nobody waits for this thread: keep it, and its warm cache.
    }
    if (queue->suspend_count.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(queue->mutex);
      queue->pending.prepend(taken);
      continue;  // the check above, under the lock, settles it
    }
    BlockNode* node = taken.pop_front();
    ++ran;
    switch (node->action) {
      case BlockNode::Action::kHandOver:
        if (!taken.empty()) {
          std::lock_guard lock(queue->mutex);
          queue->pending.prepend(taken);
        }
        node->waiter->Signal();  // the token is the sync caller's now
        return;
      case BlockNode::Action::kRunThenSignal:
        node->block();
        node->waiter->Signal();
        WorkerPool::NoteProgress();
        break;
      case BlockNode::Action::kRun:
        RunNode(node);
        break;
    }
  }
}

void RunConcurrentBlock(BlockNode* node) noexcept {
  dispatch_queue_s* queue = node->queue;
  {
    CurrentQueueScope scope(queue);
    RunNode(node);
  }
  ReleaseQueue(queue);
}

}  // namespace pelkin::dispatch

using namespace pelkin::dispatch;

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  bool concurrent = attr != nullptr && attr->concurrent;
  return new dispatch_queue_s(label, concurrent ? Type::kConcurrent : Type::kSerial, false);
}

dispatch_queue_t dispatch_get_global_queue(intptr_t priority, uintptr_t flags) {
  static dispatch_queue_s* const queues[] = {
      new dispatch_queue_s("global-high", Type::kConcurrent, true),
      new dispatch_queue_s("global-default", Type::kConcurrent, true),
      new dispatch_queue_s("global-low", Type::kConcurrent, true),
      new dispatch_queue_s("global-background", Type::kConcurrent, true),
  };
  if (flags != 0) return nullptr;
  switch (priority) {
    case DISPATCH_QUEUE_PRIORITY_HIGH:
      return queues[0];
    case DISPATCH_QUEUE_PRIORITY_DEFAULT:
      return queues[1];
    case DISPATCH_QUEUE_PRIORITY_LOW:
      return queues[2];
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
      return queues[3];
    default:
      return nullptr;
  }
}

dispatch_queue_t dispatch_get_main_queue(void) { return MainQueue(); }

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  if (queue == DISPATCH_CURRENT_QUEUE_LABEL) queue = CurrentQueueScope::Innermost();
  return queue != nullptr ? queue->label.c_str() : "";
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!CheckArguments("dispatch_async", queue, block)) return;
  Submit(queue, new BlockNode(std::move(block), queue));
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
  if (!CheckArguments("dispatch_sync", queue, block)) return;
  if (queue->type == Type::kConcurrent) {
    SyncConcurrent(queue, block);
  } else {
    SyncSerial(queue, block);
  }
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  if (!CheckArguments("dispatch_after", queue, block)) return;
  if (when == DISPATCH_TIME_FOREVER) return;
  if (when <= mach_absolute_time()) {
    Submit(queue, new BlockNode(std::move(block), queue));
    return;
  }
  RetainQueue(queue);  // the timer's; dropped once the block is queued
  TimerThread::Get().Add(when, new BlockNode(std::move(block), queue));
}

void dispatch_suspend(dispatch_queue_t queue) {
  if (queue == nullptr) {
    Complain("dispatch_suspend: null queue");
    return;
  }
  if (IsGlobal(queue)) return;
  std::lock_guard lock(queue->mutex);
  ++queue->suspend_count;
}

void dispatch_resume(dispatch_queue_t queue) {
  if (queue == nullptr) {
    Complain("dispatch_resume: null queue");
    return;
  }
  if (IsGlobal(queue)) return;
  bool schedule = false;
  IntrusiveList<BlockNode> released;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->suspend_count == 0) {
      Complain("dispatch_resume: queue \"%s\" is not suspended; ignored", queue->label.c_str());
      return;
    }
    if (--queue->suspend_count > 0) return;
    if (queue->type == Type::kConcurrent) {
      released = queue->pending.take();
    } else if (!queue->active && !queue->pending.empty()) {
      queue->active = true;
      schedule = true;
    }
  }
  if (schedule) Schedule(queue);
  while (BlockNode* node = released.pop_front()) {
    if (node->action == BlockNode::Action::kHandOver) {
      node->waiter->Signal();
    } else {
      WorkerPool::Get().Push(node);
    }
  }
}

void dispatch_main(void) {
  RunLoop(MainRunLoop(), false);
  __builtin_unreachable();
}

bool dispatch_queue_is_current(dispatch_queue_t queue) {
  return queue != nullptr && CurrentQueueScope::IsCurrent(queue);
}

bool dispatch_queue_try_claim(dispatch_queue_t queue) {
  if (queue == nullptr || queue->type != Type::kSerial) return false;
  std::lock_guard lock(queue->mutex);
  if (queue->active || !queue->pending.empty() || queue->suspend_count > 0) return false;
  // As on the step from idle to busy in SubmitSerial: the queue keeps itself alive.
  queue->active = true;
  RetainQueue(queue);
  return true;
}

void dispatch_queue_run_claimed_f(dispatch_queue_t queue, void* context, void (*work)(void*)) {
  {
    CurrentQueueScope scope(queue);
    work(context);
  }
  // What came meanwhile runs here as well; DrainSerial gives the turn back (or passes it on)
  // and drops the reference the claim took once the queue is idle.
  DrainSerial(queue);
}
