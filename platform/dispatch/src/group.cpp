// Groups: an outstanding-work count under a mutex, waiters on a condition variable, and the
// notification blocks to queue when the count reaches zero. The group holds a reference to
// itself from the step 0 -> 1 until the step back to 0, so work in flight keeps it alive.
#include <dispatch/group.h>
#include <dispatch/queue.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "diagnostics.h"
#include "group_internal.h"
#include "queue_internal.h"

struct dispatch_group_s {
  std::atomic<int32_t> refs{1};
  std::mutex mutex;
  std::condition_variable finished;
  uint64_t outstanding = 0;                                                    // REQUIRES: mutex
  // Each node's target queue is retained by dispatch_group_notify and released in LeaveGroup, so a
  // queue whose owner let go early still exists when the count reaches zero.
  pelkin::dispatch::IntrusiveList<pelkin::dispatch::BlockNode> notifications;  // REQUIRES: mutex
};

namespace pelkin::dispatch {

void RetainGroup(dispatch_group_s* group) noexcept { group->refs.fetch_add(1, std::memory_order_relaxed); }

void ReleaseGroup(dispatch_group_s* group) noexcept {
  if (group->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete group;
}

// Also called by RunNode once a grouped block has run and its captures are destroyed.
void LeaveGroup(dispatch_group_s* group) {
  IntrusiveList<BlockNode> due;
  {
    std::lock_guard lock(group->mutex);
    if (group->outstanding == 0) {
      Complain("dispatch_group_leave without a matching enter; ignored");
      return;
    }
    if (--group->outstanding > 0) return;
    // Taken under the same lock as the step to zero, so no notification is queued twice; a
    // dispatch_group_notify that locks later sees zero and submits its own block.
    due = group->notifications.take();
    group->finished.notify_all();
  }
  while (BlockNode* node = due.pop_front()) {
    // Copied out first: once submitted, the node may run and be deleted on another thread before
    // Submit returns.
    dispatch_queue_s* queue = node->queue;
    Submit(queue, node);
    ReleaseQueue(queue);  // the notification's reference
  }
  // Drops the reference taken on the step 0 -> 1. It comes last and outside the lock because it
  // may delete the group, mutex included; a woken waiter may already have released its own
  // reference.
  ReleaseGroup(group);
}

}  // namespace pelkin::dispatch

using namespace pelkin::dispatch;

dispatch_group_t dispatch_group_create(void) { return new dispatch_group_s; }

void dispatch_group_enter(dispatch_group_t group) {
  if (group == nullptr) {
    Complain("dispatch_group_enter: null group");
    return;
  }
  std::lock_guard lock(group->mutex);
  // Only the first enter retains: two enters and two leaves count 1, 2, 1, 0, with one retain at
  // the start and one release at the end.
  if (group->outstanding++ == 0) RetainGroup(group);
}

void dispatch_group_leave(dispatch_group_t group) {
  if (group == nullptr) {
    Complain("dispatch_group_leave: null group");
    return;
  }
  LeaveGroup(group);
}

void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
  if (group == nullptr || queue == nullptr || !block) {
    Complain("dispatch_group_async: null group, null queue or empty block; dropped");
    return;
  }
  // Entering must come before Submit, or a fast block could leave before it was counted.
  dispatch_group_enter(group);
  Submit(queue, new BlockNode(std::move(block), queue, group));
}

intptr_t dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout) {
  if (group == nullptr) {
    Complain("dispatch_group_wait: null group");
    return 1;
  }
  std::unique_lock lock(group->mutex);
  auto done = [group] { return group->outstanding == 0; };
  if (timeout == DISPATCH_TIME_FOREVER) {
    group->finished.wait(lock, done);
    return 0;
  }
  // A poll: reads the count under the mutex and never blocks.
  if (timeout == DISPATCH_TIME_NOW) return done() ? 0 : 1;
  // steady_clock is CLOCK_MONOTONIC, the clock of dispatch_time.
  std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(timeout)};
  // The predicate is checked again on each wake and at the deadline, so a spurious wake does not
  // end the wait and a deadline already past gives the present state.
  return group->finished.wait_until(lock, deadline, done) ? 0 : 1;
}

void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
  if (group == nullptr || queue == nullptr || !block) {
    Complain("dispatch_group_notify: null group, null queue or empty block; dropped");
    return;
  }
  // The node carries no group, so running the notification does not count as group work or cause a
  // leave.
  auto* node = new BlockNode(std::move(block), queue);
  {
    std::lock_guard lock(group->mutex);
    if (group->outstanding > 0) {
      RetainQueue(queue);
      group->notifications.push_back(node);
      return;
    }
  }
  Submit(queue, node);
}
