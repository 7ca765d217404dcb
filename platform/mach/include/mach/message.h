// Messages between ports of this process, as the exception handler exchanges them.
//
// A message is a header, for a complex message a body with port descriptors, and inline data.
// mach_msg() delivers it whole to the destination port's queue or not at all. The receiver
// sees the header turned round as on the original platform: its remote port is the sender's
// reply port (with the right the sender made for it), its local port the destination. Port
// descriptors travel with their names unchanged and their dispositions turned into the rights
// received (a thread or task "port" is a kernel thread id or the process id; see mach_types.h).
// Only port descriptors are supported. Messages never leave the process.
#pragma once

#include <mach/kern_return.h>
#include <mach/mach_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef natural_t mach_port_name_t;
typedef kern_return_t mach_msg_return_t;
typedef unsigned int mach_msg_bits_t;
typedef natural_t mach_msg_size_t;
typedef integer_t mach_msg_id_t;
typedef integer_t mach_msg_option_t;
typedef natural_t mach_msg_timeout_t;
typedef unsigned int mach_msg_type_name_t;
typedef unsigned int mach_msg_descriptor_type_t;

typedef struct {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
} mach_msg_header_t;

#pragma pack(push, 4)
typedef struct {
  natural_t msgh_descriptor_count;
} mach_msg_body_t;

typedef struct {
  mach_port_t name;
  natural_t pad1;
  unsigned int pad2 : 16;
  mach_msg_type_name_t disposition : 8;
  mach_msg_descriptor_type_t type : 8;
} mach_msg_port_descriptor_t;
#pragma pack(pop)

// Rights named in a message: what the sender moves, copies or makes ...
#define MACH_MSG_TYPE_MOVE_RECEIVE 16
#define MACH_MSG_TYPE_MOVE_SEND 17
#define MACH_MSG_TYPE_MOVE_SEND_ONCE 18
#define MACH_MSG_TYPE_COPY_SEND 19
#define MACH_MSG_TYPE_MAKE_SEND 20
#define MACH_MSG_TYPE_MAKE_SEND_ONCE 21
// ... and what the receiver then holds.
#define MACH_MSG_TYPE_PORT_RECEIVE MACH_MSG_TYPE_MOVE_RECEIVE
#define MACH_MSG_TYPE_PORT_SEND MACH_MSG_TYPE_MOVE_SEND
#define MACH_MSG_TYPE_PORT_SEND_ONCE MACH_MSG_TYPE_MOVE_SEND_ONCE

#define MACH_MSG_PORT_DESCRIPTOR 0

#define MACH_MSGH_BITS_REMOTE_MASK 0x0000001fu
#define MACH_MSGH_BITS_LOCAL_MASK 0x00001f00u
#define MACH_MSGH_BITS_COMPLEX 0x80000000u
#define MACH_MSGH_BITS(remote, local) ((remote) | ((local) << 8))
#define MACH_MSGH_BITS_REMOTE(bits) ((bits)&MACH_MSGH_BITS_REMOTE_MASK)
#define MACH_MSGH_BITS_LOCAL(bits) (((bits)&MACH_MSGH_BITS_LOCAL_MASK) >> 8)

#define MACH_MSG_OPTION_NONE 0
#define MACH_SEND_MSG 0x00000001
#define MACH_RCV_MSG 0x00000002
#define MACH_SEND_TIMEOUT 0x00000010
#define MACH_RCV_TIMEOUT 0x00000100
#define MACH_RCV_INTERRUPT 0x00000400
#define MACH_MSG_TIMEOUT_NONE ((mach_msg_timeout_t)0)

#define MACH_MSG_SUCCESS 0x00000000
#define MACH_SEND_INVALID_DATA 0x10000002
#define MACH_SEND_INVALID_DEST 0x10000003
#define MACH_SEND_TIMED_OUT 0x10000004
#define MACH_SEND_MSG_TOO_SMALL 0x10000008
#define MACH_SEND_INVALID_REPLY 0x10000009
#define MACH_SEND_INVALID_RIGHT 0x1000000a
#define MACH_SEND_NO_BUFFER 0x1000000d
#define MACH_SEND_TOO_LARGE 0x1000000e
#define MACH_SEND_INVALID_TYPE 0x1000000f
#define MACH_SEND_INVALID_HEADER 0x10000010
#define MACH_RCV_INVALID_NAME 0x10004002
#define MACH_RCV_TIMED_OUT 0x10004003
#define MACH_RCV_TOO_LARGE 0x10004004
#define MACH_RCV_INTERRUPTED 0x10004005
#define MACH_RCV_PORT_DIED 0x10004009

// The largest message mach_msg() sends (header included).
#define PELKIN_MACH_MSG_SIZE_MAX 4096u

// Sends and/or receives. With MACH_SEND_MSG, msg (send_size bytes, a multiple of 4 of at
// least a header) goes to msgh_remote_port without waiting: a destination whose queue is full
// gives MACH_SEND_NO_BUFFER. With MACH_RCV_MSG, one message of at most rcv_size bytes is
// received from rcv_name into msg; a larger one is dropped (MACH_RCV_TOO_LARGE). The receive
// waits without limit, or `timeout` ms with MACH_RCV_TIMEOUT; an interrupting signal gives
// MACH_RCV_INTERRUPTED with MACH_RCV_INTERRUPT and is otherwise waited through. A port whose
// receive right is destroyed while a thread waits on it gives MACH_RCV_PORT_DIED. `notify` is
// not supported and must be MACH_PORT_NULL.
PELKIN_MACH_API mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                                           mach_msg_size_t rcv_size, mach_port_name_t rcv_name,
                                           mach_msg_timeout_t timeout, mach_port_name_t notify);

#ifdef __cplusplus
}
#endif
