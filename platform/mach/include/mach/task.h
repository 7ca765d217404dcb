// A task's exception ports: where the hardware exceptions of its threads are reported first.
//
// Registering a port for an exception kind puts a first-chance handler in front of its fault
// signals (see exception_types.h), keeping the disposition it replaces. When a thread of this
// process faults, the handler sends the port a mach_exception_raise request (id 2405: the
// thread, the task, the exception kind and its two codes) with a reply port of its own, waits
// for the reply using only async-signal-safe calls, and then lets the fault take its course
// exactly as if no handler were there: the replaced handler runs, or the default action ends
// the process with its usual status and core dump. The reply's content does not change that
// course. The request is skipped, and the course taken at once, for a signal that was sent
// rather than raised by a fault (kill, raise, abort), in a forked child, on the thread that
// last received from the port, when the port is dead, and when no reply comes within
// PELKIN_MACH_EXCEPTION_REPLY_TIMEOUT_MS.
//
// Registering MACH_PORT_NULL puts the replaced dispositions back (unless the process has
// installed other handlers over ours since; those stay). The handler itself lives in this
// shared library, which is never unloaded.
#pragma once

#include <mach/exception_types.h>
#include <mach/port.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELKIN_MACH_EXCEPTION_REPLY_TIMEOUT_MS 10000

// `mask` may hold only the three exception kinds above; a port other than MACH_PORT_NULL
// must be one this task holds a send right to (the registration keeps one of its own), with
// behaviour EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES and flavour THREAD_STATE_NONE, the only
// form reported here. The ports registered before are replaced.
PELKIN_MACH_API kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t new_port,
                                                       exception_behavior_t behavior, thread_state_flavor_t new_flavor);

// Test support: with a descriptor of 0 or more, every fault handed to a port writes one line
// to it once the fault's exchange ends: "exception <type> request <id> reply <id> return
// <code>\n", or "... reply none\n" when no reply came. -1 (the default) writes nothing.
PELKIN_MACH_API void pelkin_mach_set_exception_trace_fd(int fd);

#ifdef __cplusplus
}
#endif
