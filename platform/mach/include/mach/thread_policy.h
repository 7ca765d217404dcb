// Scheduling policies of a thread: the time-constraint policy of a real-time audio thread and
// the standard policy that undoes it.
//
// The time-constraint policy maps onto SCHED_FIFO. The kernel has no notion of period,
// computation and constraint for a FIFO thread, so the values are checked and remembered (and
// reported back by thread_policy_get) but only the policy itself reaches the scheduler. Setting
// it needs CAP_SYS_NICE or a non-zero RLIMIT_RTPRIO; when neither allows it the call fails with
// KERN_FAILURE, errno stays as the kernel left it, and the thread keeps its old policy, so the
// caller can take its own fallback. Times are host ticks (nanoseconds). All functions are
// thread-safe and may name any thread of this process (by its mach_thread_self() value).
#pragma once

#include <mach/kern_return.h>
#include <mach/mach_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef natural_t thread_policy_flavor_t;
typedef integer_t* thread_policy_t;

#define THREAD_STANDARD_POLICY 1
#define THREAD_TIME_CONSTRAINT_POLICY 2

struct thread_standard_policy {
  natural_t no_data;
};
typedef struct thread_standard_policy thread_standard_policy_data_t;
#define THREAD_STANDARD_POLICY_COUNT 0

struct thread_time_constraint_policy {
  uint32_t period;       // ticks between the starts of two cycles; 0 for no fixed period
  uint32_t computation;  // ticks of work needed in one cycle
  uint32_t constraint;   // ticks from a cycle's start by which its work must be done
  boolean_t preemptible;
};
typedef struct thread_time_constraint_policy thread_time_constraint_policy_data_t;
typedef struct thread_time_constraint_policy* thread_time_constraint_policy_t;
#define THREAD_TIME_CONSTRAINT_POLICY_COUNT \
  ((mach_msg_type_number_t)(sizeof(thread_time_constraint_policy_data_t) / sizeof(integer_t)))

// Applies a policy. For THREAD_TIME_CONSTRAINT_POLICY, `count` must be at least
// THREAD_TIME_CONSTRAINT_POLICY_COUNT and computation must be non-zero and not exceed the
// constraint (KERN_INVALID_ARGUMENT otherwise). THREAD_STANDARD_POLICY returns the thread to
// SCHED_OTHER at nice 0.
PELKIN_MACH_API kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor,
                                                thread_policy_t policy_info, mach_msg_type_number_t count);

// Reads a policy. `*count` is the room in `policy_info` on entry and the words written on
// return. With `*get_default` true on entry, or when the thread does not run under the policy,
// the defaults are returned and `*get_default` is set true; otherwise the values last set are
// returned and `*get_default` is set false. The default time constraint is no period, 5 ms of
// computation within 10 ms, preemptible.
PELKIN_MACH_API kern_return_t thread_policy_get(thread_act_t thread, thread_policy_flavor_t flavor,
                                                thread_policy_t policy_info, mach_msg_type_number_t* count,
                                                boolean_t* get_default);

#ifdef __cplusplus
}
#endif
