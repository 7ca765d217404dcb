// Ports: message queues of this process, named by 32-bit names.
//
// A port has one receive right (its maker's) and counts of send and send-once rights. Its
// queue holds whole messages. Destroying the receive right ends the port: a thread waiting to
// receive wakes with MACH_RCV_PORT_DIED, later sends fail, and every message still queued is
// destroyed, which wakes the sender waiting for a reply to it (its reply port dies too). Port
// names belong to the process that made them: in a forked child they name nothing. The number
// of ports that may exist at once is bounded (PELKIN_MACH_PORT_MAX); each holds two
// descriptors. All functions are thread-safe and async-signal-safe.
#pragma once

#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/message.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef mach_port_t task_t;
typedef mach_port_t ipc_space_t;
typedef natural_t mach_port_right_t;
typedef integer_t mach_port_delta_t;

#define KERN_NO_SPACE 3
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_INVALID_NAME 15
#define KERN_INVALID_RIGHT 17
#define KERN_INVALID_VALUE 18

#define MACH_PORT_RIGHT_SEND 0
#define MACH_PORT_RIGHT_RECEIVE 1
#define MACH_PORT_RIGHT_SEND_ONCE 2

#define PELKIN_MACH_PORT_MAX 128u

// The calling process (its pid); the only task the functions accept.
PELKIN_MACH_API mach_port_t mach_task_self(void);

// A new port with its receive right. Only MACH_PORT_RIGHT_RECEIVE; KERN_NO_SPACE when
// PELKIN_MACH_PORT_MAX ports exist, KERN_RESOURCE_SHORTAGE without descriptors.
PELKIN_MACH_API kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name);

// Adds a send right to a port whose receive right this task holds; `right` must be
// MACH_MSG_TYPE_MAKE_SEND and `poly` the port's own name.
PELKIN_MACH_API kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                                     mach_msg_type_name_t right);

// Drops one send right, or else one send-once right. KERN_INVALID_RIGHT when there is none.
PELKIN_MACH_API kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

// With MACH_PORT_RIGHT_RECEIVE and delta -1, destroys the receive right and so the port.
PELKIN_MACH_API kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                                 mach_port_delta_t delta);

#ifdef __cplusplus
}
#endif
