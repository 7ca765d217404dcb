// The queue object and the operations the rest of the layer uses on it.
//
// Serial queues hand out one "drain token": whoever holds it (a pool thread draining the
// queue, the main thread for the main queue, or a dispatch_sync caller) is the only one
// running the queue's blocks. `active` is true while the token is out. While a serial queue
// has blocks pending or holds out its token it owns one reference to itself, taken on the
// step from idle to busy and dropped on the step back; that is what keeps a released queue
// alive until its work is done.
//
// Concurrent queues have no token: each block goes to the pool by itself and holds a
// reference to its queue until it has run (the global queues are immortal and skip that).
// While suspended, their blocks wait in `pending`.
//
// REQUIRES for every field below `mutex`: the mutex is held.
#pragma once

#include <dispatch/queue.h>

#include <atomic>
#include <mutex>
#include <string>

#include "work_item.h"

struct dispatch_queue_s final : pelkin::dispatch::WorkItem {
  enum class Type : uint8_t { kSerial, kConcurrent, kMain };

  dispatch_queue_s(const char* name, Type t, bool never_freed)
      : WorkItem(Kind::kSerialQueue), label(name != nullptr ? name : ""), type(t), immortal(never_freed) {}

  std::atomic<int32_t> refs{1};
  const std::string label;
  const Type type;
  const bool immortal;

  std::mutex mutex;
  pelkin::dispatch::IntrusiveList<pelkin::dispatch::BlockNode> pending;
  std::atomic<uint32_t> suspend_count{0};  // changed under the mutex, peeked by the drainer
  bool active = false;
};

struct dispatch_queue_attr_s {
  bool concurrent;
};

namespace pelkin::dispatch {

void RetainQueue(dispatch_queue_s* queue) noexcept;
void ReleaseQueue(dispatch_queue_s* queue) noexcept;

// Queues a heap node (Action::kRun) on `queue`, which the caller keeps alive for the call.
void Submit(dispatch_queue_s* queue, BlockNode* node);

// Runs a serial queue's blocks on the calling thread while it holds the queue's token; gives
// the token back, passes it on, or re-queues the queue after a bounded batch.
void DrainSerial(dispatch_queue_s* queue) noexcept;

// Runs one block of a concurrent queue taken from the pool.
void RunConcurrentBlock(BlockNode* node) noexcept;

// Marks the calling thread as running blocks of `queue` for the scope's lifetime.
class CurrentQueueScope {
public:
  explicit CurrentQueueScope(dispatch_queue_s* queue) noexcept;
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  // The innermost queue of the calling thread, or null.
  static dispatch_queue_s* Innermost() noexcept;
  static bool IsCurrent(const dispatch_queue_s* queue) noexcept;

private:
  dispatch_queue_s* queue_;
  CurrentQueueScope* outer_;
};

}  // namespace pelkin::dispatch
