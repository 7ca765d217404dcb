// The server side of the mach_exc interface: requests 2405 to 2407 (mach_exception_raise, its
// state and its state-identity forms), checked as the interface's stubs check them, and the
// three handler functions they call.
#pragma once

#include <mach/mach_exc.h>

#pragma pack(push, 4)
// The request of mach_exception_raise with both codes; with fewer codes the message is
// shorter by 8 bytes per missing code.
struct LMachExcRaiseRequest {
  mach_msg_header_t Head;
  mach_msg_body_t msgh_body;
  mach_msg_port_descriptor_t thread;
  mach_msg_port_descriptor_t task;
  NDR_record_t NDR;
  exception_type_t exception;
  mach_msg_type_number_t codeCnt;
  int64_t code[2];
};
#pragma pack(pop)

inline constexpr mach_msg_id_t kLMachExcFirstId = 2405;
inline constexpr mach_msg_id_t kLMachExcEndId = 2408;  // exclusive
inline constexpr mach_msg_size_t kLMachExcMaxSize = 2500;

typedef void (*LMachExcStub)(mach_msg_header_t* request, mach_msg_header_t* reply);

struct LMachExcSubsystem {
  mach_msg_id_t start;
  mach_msg_id_t end;
  mach_msg_size_t maxsize;
  LMachExcStub routines[kLMachExcEndId - kLMachExcFirstId];
};
extern const LMachExcSubsystem mach_exc_subsystem;

// Builds the reply to a request of the interface; nonzero when the id is one of it (the reply
// then holds the stub's outcome), zero otherwise (the reply says MIG_BAD_ID and is not sent).
// The reply buffer must hold a mig_reply_error_t, and for the state forms 44 bytes.
boolean_t mach_exc_server(mach_msg_header_t* request, mach_msg_header_t* reply);
// The stub for a request id of the interface, or null.
LMachExcStub mach_exc_server_routine(mach_msg_header_t* request);

// Each returns KERN_FAILURE and does nothing else: the exception is never handled here.
kern_return_t catch_mach_exception_raise(mach_port_t exception_port, mach_port_t thread, mach_port_t task,
                                         exception_type_t exception, mach_exception_data_t code,
                                         mach_msg_type_number_t codeCnt);
kern_return_t catch_mach_exception_raise_state(mach_port_t exception_port, exception_type_t exception,
                                               const mach_exception_data_t code, mach_msg_type_number_t codeCnt,
                                               int* flavor, const thread_state_t old_state,
                                               mach_msg_type_number_t old_stateCnt, thread_state_t new_state,
                                               mach_msg_type_number_t* new_stateCnt);
kern_return_t catch_mach_exception_raise_state_identity(mach_port_t exception_port, mach_port_t thread,
                                                        mach_port_t task, exception_type_t exception,
                                                        mach_exception_data_t code, mach_msg_type_number_t codeCnt,
                                                        int* flavor, thread_state_t old_state,
                                                        mach_msg_type_number_t old_stateCnt, thread_state_t new_state,
                                                        mach_msg_type_number_t* new_stateCnt);
