// Crafted requests sent to a live handler's port, and the replies (or their absence).
#include "lib/diagnostics/LExceptionHandlerInstaller.h"
#include "lib/diagnostics/LMachExcServer.h"

#include <gtest/gtest.h>
#include <mach/mach.h>

#include <cstring>
#include <vector>

namespace {

// Checks which return code the handler gives to well-formed and to inconsistent exception
// messages. Raise and State build the bytes, Send adds the ports and posts them, and Receive waits
// on the fixture's own reply port. A request too large for the handler's buffer goes straight to
// mach_exc_server, after its header and descriptors are put into the form a receiver sees. Sends
// that are answered and receives must pair up, because an unread reply stays queued and would be
// taken for the next one.
std::vector<unsigned char> Raise(mach_msg_type_number_t codes,
                                 mach_msg_type_name_t disposition = MACH_MSG_TYPE_COPY_SEND) {
  LMachExcRaiseRequest request{};
  // Makes the kernel translate the two descriptors into rights of the receiver. Send adds the
  // header's port bits later.
  request.Head.msgh_bits = MACH_MSGH_BITS_COMPLEX;
  request.Head.msgh_id = 2405;
  request.msgh_body.msgh_descriptor_count = 2;
  request.thread = mach_msg_port_descriptor_t{mach_thread_self(), 0, 0, disposition, MACH_MSG_PORT_DESCRIPTOR};
  request.task = mach_msg_port_descriptor_t{mach_task_self(), 0, 0, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_PORT_DESCRIPTOR};
  request.NDR = NDR_record;
  request.exception = EXC_BAD_ACCESS;
  request.codeCnt = codes;
  request.code[0] = 1;
  request.code[1] = 0x10;
  // The struct is 84 bytes, less 8 for each missing code: 68 for none, 76 for one. The clamp keeps
  // the unsigned subtraction from wrapping, so a count of 3 still sends two codes.
  const size_t size = sizeof request - (2 - (codes > 2 ? 2 : codes)) * sizeof(int64_t);
  std::vector<unsigned char> bytes(size);
  std::memcpy(bytes.data(), &request, size);
  return bytes;
}

// A state request: header, [ports,] NDR, exception, codes, flavour, state.
std::vector<unsigned char> State(bool identity, mach_msg_type_number_t stateCount, mach_msg_type_number_t declared) {
  // `stateCount` words are really sent, while `declared` goes into the count field, so the two can
  // be made to disagree.
  std::vector<unsigned char> bytes;
  auto put = [&bytes](const void* data, size_t size) {
    auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + size);
  };
  mach_msg_header_t head{};
  head.msgh_bits = identity ? MACH_MSGH_BITS_COMPLEX : 0;
  head.msgh_id = identity ? 2407 : 2406;
  put(&head, sizeof head);
  if (identity) {
    mach_msg_body_t body{2};
    mach_msg_port_descriptor_t port{mach_thread_self(), 0, 0, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_PORT_DESCRIPTOR};
    put(&body, sizeof body);
    // One port stands for both thread and task: the stub checks the descriptors' type and right,
    // not what they name.
    put(&port, sizeof port);
    put(&port, sizeof port);
  }
  put(&NDR_record, sizeof NDR_record);
  // The exception, then a code count of 1 to match the single code below.
  const int32_t words[] = {EXC_BAD_INSTRUCTION, 1};
  const int64_t code = 7;
  put(words, sizeof words);
  put(&code, sizeof code);
  const int32_t flavor = 4;
  put(&flavor, sizeof flavor);
  put(&declared, sizeof declared);
  std::vector<natural_t> state(stateCount, 0);
  put(state.data(), state.size() * sizeof(natural_t));
  return bytes;
}

// gtest builds a new fixture for each test, so each has its own installer and reply port.
class MachExcServerTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(installer.nExceptionPort, MACH_PORT_NULL);
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply), KERN_SUCCESS);
  }
  // Giving up the receive right destroys the port together with any replies still queued on it.
  void TearDown() override { mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1); }

  void Send(std::vector<unsigned char> bytes, mach_msg_id_t id = 0) {
    auto* head = reinterpret_cast<mach_msg_header_t*>(bytes.data());
    // Or-ed in, so that the complex bit chosen by the builder survives. The exception port's send
    // right is copied and stays with the installer; the reply right is made from the receive right
    // and is good for one answer.
    head->msgh_bits |= MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    head->msgh_remote_port = installer.nExceptionPort;
    head->msgh_local_port = reply;
    // Zero means that the id set by the builder stays.
    if (id != 0) head->msgh_id = id;
    ASSERT_EQ(
        mach_msg(head, MACH_SEND_MSG, static_cast<mach_msg_size_t>(bytes.size()), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
        MACH_MSG_SUCCESS);
  }
  // The next reply; its id is 0 when none came.
  mig_reply_error_t Receive() {
    // The buffer must have room for the trailer that the kernel appends to a received message,
    // beyond the reply itself.
    alignas(8) unsigned char buffer[LExceptionHandlerInstaller::kReplySize] = {};
    auto* head = reinterpret_cast<mach_msg_header_t*>(buffer);
    mig_reply_error_t reply_{};
    // Waits up to 10 seconds. On a timeout the zeroed reply is returned, so the callers' id checks
    // fail instead of the test hanging.
    if (mach_msg(head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, reply, 10000, MACH_PORT_NULL) ==
        MACH_MSG_SUCCESS) {
      std::memcpy(&reply_, buffer, sizeof reply_);
    }
    return reply_;
  }

  LExceptionHandlerInstaller installer;
  mach_port_t reply = MACH_PORT_NULL;
};

TEST_F(MachExcServerTest, RepliesWithThePartsReturnCodes) {
  struct Case {
    const char* what;
    std::vector<unsigned char> request;
    mach_msg_id_t replyId;
    kern_return_t code;
  };
  // 80 bytes: still a multiple of 4, as Mach messages must be, but half a code short of the 84
  // that a count of 2 needs.
  auto shortened = Raise(2);
  shortened.resize(shortened.size() - 4);
  // 76 bytes with one code, while the count field claims two.
  auto lying = Raise(1);
  reinterpret_cast<LMachExcRaiseRequest*>(lying.data())->codeCnt = 2;
  auto oneDescriptor = Raise(2);
  reinterpret_cast<LMachExcRaiseRequest*>(oneDescriptor.data())->msgh_body.msgh_descriptor_count = 1;
  // The size stays at 84 and passes the range check, so it is the missing complex bit that gets
  // the request refused.
  auto simple = Raise(2);
  reinterpret_cast<LMachExcRaiseRequest*>(simple.data())->Head.msgh_bits = 0;
  // Refused requests are answered too, with the usual reply id and a MIG code. KERN_FAILURE means
  // that the request passed the checks and reached the catch function.
  const Case cases[] = {
      {"raise with two codes", Raise(2), 2505, KERN_FAILURE},
      {"raise with no code", Raise(0), 2505, KERN_FAILURE},
      {"three codes", Raise(3), 2505, MIG_BAD_ARGUMENTS},
      {"size not a whole code", shortened, 2505, MIG_BAD_ARGUMENTS},
      {"count beyond the codes sent", lying, 2505, MIG_BAD_ARGUMENTS},
      {"one descriptor", oneDescriptor, 2505, MIG_BAD_ARGUMENTS},
      {"not complex", simple, 2505, MIG_BAD_ARGUMENTS},
      {"send-once right for the thread", Raise(2, MACH_MSG_TYPE_MAKE_SEND_ONCE), 2505, MIG_TYPE_ERROR},
      {"state", State(false, 4, 4), 2506, KERN_FAILURE},
      {"state count beyond the state sent", State(false, 4, 5), 2506, MIG_BAD_ARGUMENTS},
      {"state identity", State(true, 8, 8), 2507, KERN_FAILURE},
      {"state identity of 615 words", State(true, 615, 615), 2507, MIG_BAD_ARGUMENTS},
  };
  for (const Case& c : cases) {
    if (c.request.size() > LExceptionHandlerInstaller::kRequestSize) {
      // Too large for the handler's buffer: check the stub directly, with the descriptors'
      // rights as a receiver holds them.
      std::vector<unsigned char> request = c.request;
      auto* head = reinterpret_cast<mach_msg_header_t*>(request.data());
      // The kernel fills in the size on delivery; here nothing else would, and the stub measures
      // against it. The state identity request of 615 words comes to 76 + 8 + 2460 = 2544 bytes.
      head->msgh_size = static_cast<mach_msg_size_t>(request.size());
      auto* ports = reinterpret_cast<mach_msg_port_descriptor_t*>(request.data() + sizeof(mach_msg_header_t) +
                                                                  sizeof(mach_msg_body_t));
      ports[0].disposition = ports[1].disposition = MACH_MSG_TYPE_PORT_SEND;
      alignas(8) unsigned char buffer[LExceptionHandlerInstaller::kReplySize] = {};
      // True even for a refused request, as the result tells only whether the id belongs to the
      // interface.
      ASSERT_TRUE(mach_exc_server(reinterpret_cast<mach_msg_header_t*>(request.data()),
                                  reinterpret_cast<mach_msg_header_t*>(buffer)))
          << c.what;
      EXPECT_EQ(reinterpret_cast<mig_reply_error_t*>(buffer)->RetCode, c.code) << c.what;
      continue;
    }
    Send(c.request);
    mig_reply_error_t got = Receive();
    EXPECT_EQ(got.Head.msgh_id, c.replyId) << c.what;
    // The size in the header leaves out the trailer.
    EXPECT_EQ(got.Head.msgh_size, sizeof(mig_reply_error_t)) << c.what;
    EXPECT_EQ(got.RetCode, c.code) << c.what;
  }
}

// Ids outside the interface get no reply, and the handler goes on serving: the reply that
// comes is the one of the request sent after them.
TEST_F(MachExcServerTest, UnknownIdsGetNoReply) {
  for (mach_msg_id_t id : {2404, 2408, 0, -1}) {
    Send(Raise(2), id);
    Send(Raise(2));
    mig_reply_error_t got = Receive();
    EXPECT_EQ(got.Head.msgh_id, 2505) << id;
    EXPECT_EQ(got.RetCode, KERN_FAILURE) << id;
  }
  // Called directly, since the reply to an unknown id can be looked at only in the caller's
  // buffer. The header alone is enough, as no stub runs.
  mach_msg_header_t request{};
  request.msgh_id = 2404;
  alignas(8) unsigned char buffer[LExceptionHandlerInstaller::kReplySize] = {};
  EXPECT_FALSE(mach_exc_server(&request, reinterpret_cast<mach_msg_header_t*>(buffer)));
  EXPECT_EQ(reinterpret_cast<mig_reply_error_t*>(buffer)->RetCode, MIG_BAD_ID);
  EXPECT_EQ(reinterpret_cast<mach_msg_header_t*>(buffer)->msgh_id, 2504);
}

}  // namespace
