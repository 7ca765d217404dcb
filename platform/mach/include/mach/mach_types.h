// Basic kernel types of the host clock and thread layer.
//
// A port name here is no capability: a thread "port" is the kernel thread id of a thread of
// this process, and it needs no deallocation. The types keep their usual widths so that code
// that stores them (32-bit thread ids, 32-bit policy words) keeps its layout.
#pragma once

#include <stdint.h>

#define PELKIN_MACH_API __attribute__((visibility("default")))

typedef uint32_t natural_t;
typedef int32_t integer_t;
typedef int boolean_t;
typedef natural_t mach_port_t;
typedef mach_port_t thread_act_t;
typedef natural_t mach_msg_type_number_t;

#define MACH_PORT_NULL ((mach_port_t)0)
