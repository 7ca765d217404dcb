// Hardware exceptions, their masks, and how an exception port wants to be told of them.
//
// On Linux an exception is a fault signal raised by the kernel for the faulting thread:
// EXC_BAD_ACCESS is SIGSEGV or SIGBUS, EXC_BAD_INSTRUCTION SIGILL, EXC_ARITHMETIC SIGFPE. The
// two codes of an exception are the signal's si_code and the faulting address (si_addr).
#pragma once

#include <mach/mach_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int exception_type_t;
typedef unsigned int exception_mask_t;
typedef int exception_behavior_t;
typedef int thread_state_flavor_t;
typedef int64_t mach_exception_data_type_t;
typedef mach_exception_data_type_t* mach_exception_data_t;
typedef natural_t* thread_state_t;

#define EXC_BAD_ACCESS 1
#define EXC_BAD_INSTRUCTION 2
#define EXC_ARITHMETIC 3

#define EXC_MASK_BAD_ACCESS (1u << EXC_BAD_ACCESS)
#define EXC_MASK_BAD_INSTRUCTION (1u << EXC_BAD_INSTRUCTION)
#define EXC_MASK_ARITHMETIC (1u << EXC_ARITHMETIC)

#define EXCEPTION_DEFAULT 1
#define EXCEPTION_STATE 2
#define EXCEPTION_STATE_IDENTITY 3
#define MACH_EXCEPTION_CODES 0x80000000

#define THREAD_STATE_NONE 13
#define THREAD_STATE_MAX 614

#ifdef __cplusplus
}
#endif
