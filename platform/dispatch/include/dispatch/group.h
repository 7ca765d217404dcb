// Groups: a count of outstanding work, with waiting and a notification when it reaches zero.
//
// dispatch_group_enter adds one, dispatch_group_leave takes one away; dispatch_group_async
// enters, queues the block, and leaves when the block has finished. When the count falls to
// zero, every block registered with dispatch_group_notify is queued on its queue and waiters
// wake. The group keeps itself alive while work is outstanding. Any thread may call these.
#pragma once

#include <dispatch/base.h>
#include <dispatch/time.h>

PELKIN_DISPATCH_API dispatch_group_t dispatch_group_create(void);

PELKIN_DISPATCH_API void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
PELKIN_DISPATCH_API void dispatch_group_enter(dispatch_group_t group);
// A leave without a matching enter is reported on standard error and ignored.
PELKIN_DISPATCH_API void dispatch_group_leave(dispatch_group_t group);

// 0 once the count is zero; non-zero if `timeout` (a dispatch_time) passes first.
PELKIN_DISPATCH_API intptr_t dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout);

// Queues `block` on `queue` once the count is zero (at once if it is zero now).
PELKIN_DISPATCH_API void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
