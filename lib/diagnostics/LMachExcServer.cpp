// The mach_exc server: the subsystem table, the dispatcher and the three stubs.
//
// Requests are read field by field at offsets that follow their variable parts (the code
// array, the state array), so nothing is read beyond the size the message declares and the
// receive limit allowed.
#include "lib/diagnostics/LMachExcServer.h"

#include <cstddef>
#include <cstring>

namespace {

// Turns one received exception message into a reply that carries a return code. mach_exc_server
// fills in the reply's header, picks the stub from the table by message id and lets it write the
// rest. A stub checks the declared size first, then the ports, the codes and the state where its
// form has them, moving one offset through the message. The first check that fails decides the
// return code; a request that passes them goes to its catch function, whose result is sent back
// instead.
constexpr mach_msg_size_t kHeaderSize = sizeof(mach_msg_header_t);
constexpr mach_msg_size_t kNDRSize = sizeof(NDR_record_t);
// The descriptor count and the two descriptors, 4 + 2 * 12 = 28 bytes between the header and the
// NDR record in the forms that carry ports.
constexpr mach_msg_size_t kPortsSize = sizeof(mach_msg_body_t) + 2 * sizeof(mach_msg_port_descriptor_t);
constexpr mach_msg_type_number_t kMaxCodes = 2;
constexpr mach_msg_size_t kCodeSize = sizeof(int64_t);
constexpr mach_msg_size_t kWordSize = sizeof(natural_t);

// Copies the value out, since a field behind a variable part may not be aligned for T. It checks
// no bounds: the caller must already know that offset + sizeof(T) lies within the message.
template <typename T>
T ReadAt(const mach_msg_header_t* message, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(message) + offset, sizeof value);
  return value;
}

struct Ports {
  mach_port_t thread;
  mach_port_t task;
};

// The two port descriptors of a complex request; the return code when they are not as the
// interface declares them.
kern_return_t CheckPorts(const mach_msg_header_t* request, Ports* ports) {
  // Without the complex bit the kernel passes the descriptors on as plain bytes, and the names in
  // them would be the sender's numbers, not rights of this task.
  if ((request->msgh_bits & MACH_MSGH_BITS_COMPLEX) == 0) return MIG_BAD_ARGUMENTS;
  if (ReadAt<mach_msg_body_t>(request, kHeaderSize).msgh_descriptor_count != 2) return MIG_BAD_ARGUMENTS;
  mach_msg_port_descriptor_t descriptors[2];
  std::memcpy(descriptors, reinterpret_cast<const unsigned char*>(request) + kHeaderSize + sizeof(mach_msg_body_t),
              sizeof descriptors);
  // The kernel rewrites dispositions on delivery: a right sent as MACH_MSG_TYPE_COPY_SEND arrives
  // as MACH_MSG_TYPE_PORT_SEND, while a send-once right does not and ends as MIG_TYPE_ERROR.
  // `ports` is written after both have passed.
  for (const mach_msg_port_descriptor_t& d : descriptors) {
    if (d.type != MACH_MSG_PORT_DESCRIPTOR || d.disposition != MACH_MSG_TYPE_PORT_SEND) return MIG_TYPE_ERROR;
  }
  ports->thread = descriptors[0].name;
  ports->task = descriptors[1].name;
  return KERN_SUCCESS;
}

// The exception and its codes, which follow the NDR record at `offset`; the offset after them.
struct Codes {
  exception_type_t exception;
  mach_msg_type_number_t count;
  int64_t values[kMaxCodes];
};
// On success `offset` is just past the last code, where the state forms read on and a raise
// request must end. On failure it may have moved part of the way, so callers give the request up.
bool ReadCodes(const mach_msg_header_t* request, size_t* offset, Codes* codes) {
  const size_t size = request->msgh_size;
  if (*offset + kNDRSize + 8 > size) return false;
  *offset += kNDRSize;
  codes->exception = ReadAt<exception_type_t>(request, *offset);
  codes->count = ReadAt<mach_msg_type_number_t>(request, *offset + 4);
  *offset += 8;
  // The count is limited before it is multiplied, so the product cannot wrap. With ports the codes
  // start at 68: a count of 2 in a message of 76 bytes needs 68 + 16 = 84 and is refused.
  if (codes->count > kMaxCodes || *offset + codes->count * kCodeSize > size) return false;
  std::memcpy(codes->values, reinterpret_cast<const unsigned char*>(request) + *offset, codes->count * kCodeSize);
  *offset += codes->count * kCodeSize;
  return true;
}

mig_reply_error_t* ErrorReply(mach_msg_header_t* reply) { return reinterpret_cast<mig_reply_error_t*>(reply); }

// Completes a reply whose header mach_exc_server has already filled in. The NDR record tells the
// reader this machine's data representation.
void SetReturn(mach_msg_header_t* reply, kern_return_t code) {
  mig_reply_error_t* error = ErrorReply(reply);
  error->NDR = NDR_record;
  error->RetCode = code;
}

void RaiseStub(mach_msg_header_t* request, mach_msg_header_t* reply) {
  const mach_msg_size_t size = request->msgh_size;
  // 68 bytes without codes, 84 with both.
  const mach_msg_size_t fixed = kHeaderSize + kPortsSize + kNDRSize + 8;
  if (size < fixed || size > fixed + kMaxCodes * kCodeSize) return SetReturn(reply, MIG_BAD_ARGUMENTS);
  Ports ports{};
  if (kern_return_t checked = CheckPorts(request, &ports); checked != KERN_SUCCESS) {
    return SetReturn(reply, checked);
  }
  size_t offset = kHeaderSize + kPortsSize;
  Codes codes{};
  // The codes must end exactly at the declared size, 68 + 8 = 76 for one code, so bytes left over
  // are refused just as missing ones are.
  if (!ReadCodes(request, &offset, &codes) || offset != size) return SetReturn(reply, MIG_BAD_ARGUMENTS);
  SetReturn(reply, catch_mach_exception_raise(request->msgh_local_port, ports.thread, ports.task, codes.exception,
                                              codes.values, codes.count));
}

// The state forms: codes, then the flavour, the state count and the state words.
void StateStub(mach_msg_header_t* request, mach_msg_header_t* reply, bool identity) {
  const mach_msg_size_t size = request->msgh_size;
  const mach_msg_size_t portsSize = identity ? kPortsSize : 0;
  // 48 bytes, or 76 with ports; the last two eights are exception with code count and flavour with
  // state count.
  const mach_msg_size_t fixed = kHeaderSize + portsSize + kNDRSize + 8 + 8;
  if (size < fixed || size > fixed + kMaxCodes * kCodeSize + THREAD_STATE_MAX * kWordSize) {
    return SetReturn(reply, MIG_BAD_ARGUMENTS);
  }
  Ports ports{};
  if (identity) {
    if (kern_return_t checked = CheckPorts(request, &ports); checked != KERN_SUCCESS) return SetReturn(reply, checked);
  } else if (request->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
    // Descriptors in this form would be read as the NDR record and the codes.
    return SetReturn(reply, MIG_BAD_ARGUMENTS);
  }
  size_t offset = kHeaderSize + portsSize;
  Codes codes{};
  if (!ReadCodes(request, &offset, &codes) || offset + 8 > size) return SetReturn(reply, MIG_BAD_ARGUMENTS);
  int flavor = ReadAt<int>(request, offset);
  mach_msg_type_number_t stateCount = ReadAt<mach_msg_type_number_t>(request, offset + 4);
  offset += 8;
  // Again the limit comes before the multiplication. Without ports, one code puts the state at 48
  // + 8 = 56; 4 words end at 72, so a declared count of 5, ending at 76, is refused.
  if (stateCount > THREAD_STATE_MAX || offset + stateCount * kWordSize != size) {
    return SetReturn(reply, MIG_BAD_ARGUMENTS);
  }
  // The handlers do not touch the states; the new state would follow the reply's return code,
  // where a reply buffer of the error form has no room for it, so none is offered.
  thread_state_t oldState = reinterpret_cast<thread_state_t>(reinterpret_cast<unsigned char*>(request) + offset);
  mach_msg_type_number_t newStateCount = THREAD_STATE_MAX;
  int replyFlavor = flavor;
  kern_return_t result =
      identity ? catch_mach_exception_raise_state_identity(request->msgh_local_port, ports.thread, ports.task,
                                                           codes.exception, codes.values, codes.count, &replyFlavor,
                                                           oldState, stateCount, nullptr, &newStateCount)
               : catch_mach_exception_raise_state(request->msgh_local_port, codes.exception, codes.values, codes.count,
                                                  &replyFlavor, oldState, stateCount, nullptr, &newStateCount);
  SetReturn(reply, result);
}

void RaiseStateStub(mach_msg_header_t* request, mach_msg_header_t* reply) { StateStub(request, reply, false); }
void RaiseStateIdentityStub(mach_msg_header_t* request, mach_msg_header_t* reply) { StateStub(request, reply, true); }

}  // namespace

// The routines stand in id order, 2405 to 2407, because the lookup uses the distance from the
// first id as the index.
const LMachExcSubsystem mach_exc_subsystem = {
    kLMachExcFirstId, kLMachExcEndId, kLMachExcMaxSize, {RaiseStub, RaiseStateStub, RaiseStateIdentityStub}};

LMachExcStub mach_exc_server_routine(mach_msg_header_t* request) {
  mach_msg_id_t id = request->msgh_id;
  // Guards the index: 2407 gives 2, while 2408 and negative ids give null.
  if (id < mach_exc_subsystem.start || id >= mach_exc_subsystem.end) return nullptr;
  return mach_exc_subsystem.routines[id - mach_exc_subsystem.start];
}

boolean_t mach_exc_server(mach_msg_header_t* request, mach_msg_header_t* reply) {
  // In a received message the remote port is the right to answer on, so its type and name become
  // the reply's destination.
  reply->msgh_bits = MACH_MSGH_BITS_REMOTE(request->msgh_bits);
  reply->msgh_remote_port = request->msgh_remote_port;
  reply->msgh_size = sizeof(mig_reply_error_t);
  reply->msgh_local_port = MACH_PORT_NULL;
  reply->msgh_voucher_port = MACH_PORT_NULL;
  reply->msgh_id = request->msgh_id + 100;
  // The header is complete before the lookup, so an unknown id still leaves a readable reply: 2404
  // gets id 2504 and MIG_BAD_ID.
  LMachExcStub routine = mach_exc_server_routine(request);
  if (routine == nullptr) {
    SetReturn(reply, MIG_BAD_ID);
    return 0;
  }
  routine(request, reply);
  return 1;
}

// A failure code tells the kernel that this port did not handle the exception, so it goes on to
// the next handler in line. KERN_SUCCESS would resume the thread as if the cause had been dealt
// with.
kern_return_t catch_mach_exception_raise(mach_port_t, mach_port_t, mach_port_t, exception_type_t, mach_exception_data_t,
                                         mach_msg_type_number_t) {
  return KERN_FAILURE;
}

kern_return_t catch_mach_exception_raise_state(mach_port_t, exception_type_t, const mach_exception_data_t,
                                               mach_msg_type_number_t, int*, const thread_state_t,
                                               mach_msg_type_number_t, thread_state_t, mach_msg_type_number_t*) {
  return KERN_FAILURE;
}

kern_return_t catch_mach_exception_raise_state_identity(mach_port_t, mach_port_t, mach_port_t, exception_type_t,
                                                        mach_exception_data_t, mach_msg_type_number_t, int*,
                                                        thread_state_t, mach_msg_type_number_t, thread_state_t,
                                                        mach_msg_type_number_t*) {
  return KERN_FAILURE;
}
