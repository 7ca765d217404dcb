// The units the pool and the queues pass around, all intrusive so that queuing a block costs
// one allocation (its node) and no more.
//
// A WorkItem is either a serial queue waiting for a thread to drain it, or one block of a
// concurrent queue. A BlockNode is in at most one list at a time: a serial queue's pending
// list, a suspended concurrent queue's pending list, the pool's ready list, a group's
// notification list or the timer heap. Lists are not thread-safe; their owner's mutex guards
// them.
#pragma once

#include <dispatch/base.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pelkin::dispatch {

struct WorkItem {
  enum class Kind : uint8_t { kSerialQueue, kBlock };
  explicit WorkItem(Kind k) noexcept : kind(k) {}

  WorkItem* next = nullptr;
  const Kind kind;
};

// Wakes one thread waiting in dispatch_sync. Lives on the waiter's stack: once Signal has set
// the flag the waiter may return and free it, which is why the flag is set under the mutex.
class SyncWaiter {
public:
  void Signal() {
    std::lock_guard lock(mutex_);
    ready_ = true;
    ready_changed_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [this] { return ready_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
};

struct BlockNode : WorkItem {
  enum class Action : uint8_t {
    kRun,            // heap node: run the block, leave the group, free the node
    kRunThenSignal,  // a dispatch_sync on the main queue: run on the draining thread, wake caller
    kHandOver,       // a dispatch_sync elsewhere: the caller takes the queue and runs the block
  };

  BlockNode(dispatch_block_t b, dispatch_queue_s* q, dispatch_group_s* g = nullptr) noexcept
      : WorkItem(Kind::kBlock), block(std::move(b)), queue(q), group(g) {}

  dispatch_block_t block;
  dispatch_queue_s* queue;  // where the block was submitted
  dispatch_group_s* group;  // left once the block has run, or null
  SyncWaiter* waiter = nullptr;
  Action action = Action::kRun;
};

template <typename T>
class IntrusiveList {
public:
  bool empty() const noexcept { return head_ == nullptr; }
  T* front() const noexcept { return head_; }
  void push_back(T* item) noexcept {
    item->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = item;
    } else {
      head_ = item;
    }
    tail_ = item;
  }
  T* pop_front() noexcept {
    T* item = head_;
    if (item != nullptr) {
      head_ = static_cast<T*>(item->next);
      if (head_ == nullptr) tail_ = nullptr;
      item->next = nullptr;
    }
    return item;
  }
  // Puts every item of `front` before this list's items, leaving `front` empty.
  void prepend(IntrusiveList& front) noexcept {
    if (front.empty()) return;
    front.tail_->next = head_;
    if (tail_ == nullptr) tail_ = front.tail_;
    head_ = front.head_;
    front.head_ = front.tail_ = nullptr;
  }
  // Moves every item out, leaving this list empty.
  IntrusiveList take() noexcept {
    IntrusiveList all = *this;
    head_ = tail_ = nullptr;
    return all;
  }

private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace pelkin::dispatch
