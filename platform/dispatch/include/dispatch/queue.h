// Work queues: blocks submitted to a queue run on threads of one shared pool.
//
// A serial queue runs its blocks one at a time, in submission order; different serial queues
// run at the same time. A concurrent queue (the global queues, or one created with
// DISPATCH_QUEUE_CONCURRENT) starts each block as soon as a thread is free. The main queue is
// serial and runs on the thread that calls dispatch_main() or runs the main run loop
// (CFRunLoopRun on the main thread), never on the pool.
//
// Suspension counts: each dispatch_suspend needs a dispatch_resume; while the count is above
// zero the queue starts no block (one already running finishes). The global queues cannot be
// suspended. Queues are created active.
//
// Threading: every function may be called from any thread, including from blocks. A queue
// stays alive while it has blocks pending or running, even after its last owner released it.
// Pool threads have asynchronous signals blocked, so signals go to threads that expect them.
#pragma once

#include <dispatch/base.h>
#include <dispatch/time.h>

extern PELKIN_DISPATCH_API const struct dispatch_queue_attr_s pelkin_dispatch_queue_attr_concurrent;

#define DISPATCH_QUEUE_SERIAL (static_cast<dispatch_queue_attr_t>(nullptr))
#define DISPATCH_QUEUE_CONCURRENT (&pelkin_dispatch_queue_attr_concurrent)

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

// Passed to dispatch_queue_get_label for the label of the queue the caller runs on.
#define DISPATCH_CURRENT_QUEUE_LABEL (static_cast<dispatch_queue_t>(nullptr))

// A new queue with one reference for the caller; the label (may be null) is copied.
PELKIN_DISPATCH_API dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);

// One of the four global concurrent queues (they share the pool), or null for an unknown
// priority or non-zero flags.
PELKIN_DISPATCH_API dispatch_queue_t dispatch_get_global_queue(intptr_t priority, uintptr_t flags);

PELKIN_DISPATCH_API dispatch_queue_t dispatch_get_main_queue(void);

// The queue's label ("" for none); DISPATCH_CURRENT_QUEUE_LABEL gives the label of the queue
// whose block is running on the calling thread, "" outside any block. Valid while the queue is.
PELKIN_DISPATCH_API const char* dispatch_queue_get_label(dispatch_queue_t queue);

// Queues the block and returns at once.
PELKIN_DISPATCH_API void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

// Runs the block on the queue's terms and returns when it has finished: after the blocks
// queued before it on a serial queue, and not while the queue is suspended. The block runs on
// the calling thread, except on the main queue, whose blocks run on the main thread. Calling
// it for a serial queue whose block the caller is running (directly or further out) is a
// deadlock in the making and aborts the process with a message.
PELKIN_DISPATCH_API void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);

// Queues the block on `queue` at `when` (DISPATCH_TIME_NOW or a past time: at once; FOREVER:
// never). The queue is kept alive until then.
PELKIN_DISPATCH_API void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

PELKIN_DISPATCH_API void dispatch_suspend(dispatch_queue_t queue);
PELKIN_DISPATCH_API void dispatch_resume(dispatch_queue_t queue);

// Runs the main queue on the calling thread (the main thread) for the rest of the process.
[[noreturn]] PELKIN_DISPATCH_API void dispatch_main(void);

// This platform's own: true when the calling thread is running a block of `queue`, directly
// or further out (a block of `queue` that called dispatch_sync for another queue). Lets a
// caller that may already be on a queue avoid waiting for that queue.
PELKIN_DISPATCH_API bool dispatch_queue_is_current(dispatch_queue_t queue);

// This platform's own, for a caller that would otherwise hand work to an idle serial queue
// and wake a pool thread for it: takes the queue's turn for the calling thread when the queue
// is serial, idle (nothing running or pending) and not suspended, and returns true; else
// false, and nothing changes. Blocks submitted to the queue from then on wait behind the
// claimed work in order, so a caller can claim the turn while its own order is fixed (under a
// lock) and run the work after it has let go of that lock. A true return must be followed by
// exactly one dispatch_queue_run_claimed_f for the queue on the same thread.
PELKIN_DISPATCH_API bool dispatch_queue_try_claim(dispatch_queue_t queue);

// Runs `work(context)` on the calling thread as the claimed queue's block, then the blocks
// submitted meanwhile, as a pool thread would, and gives the turn back.
PELKIN_DISPATCH_API void dispatch_queue_run_claimed_f(dispatch_queue_t queue, void* context, void (*work)(void*));
