// Threads as the host layer names them.
//
// A thread's name is its kernel thread id (gettid), unique among live threads of the system
// and stable for the thread's life; it is reused by the kernel after the thread ends.
#pragma once

#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/thread_policy.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

// The calling thread's kernel thread id. Nothing to deallocate.
PELKIN_MACH_API mach_port_t mach_thread_self(void);

// The kernel thread id of `thread`: for the calling thread always; for another thread once
// that thread has called mach_thread_self() and until it ends (MACH_PORT_NULL otherwise). A
// thread body that starts with mach_thread_self(), as every thread of the library's own thread
// class does, can thus be named by the thread that created it.
PELKIN_MACH_API mach_port_t pthread_mach_thread_np(pthread_t thread);

#ifdef __cplusplus
}
#endif
