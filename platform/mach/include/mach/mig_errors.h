// Return codes of MIG server stubs and the short error reply they send.
#pragma once

#include <mach/message.h>
#include <mach/ndr.h>

#define MIG_TYPE_ERROR (-300)
#define MIG_BAD_ID (-303)
#define MIG_BAD_ARGUMENTS (-304)

#pragma pack(push, 4)
typedef struct {
  mach_msg_header_t Head;
  NDR_record_t NDR;
  kern_return_t RetCode;
} mig_reply_error_t;
#pragma pack(pop)
