/*
 * Sends messages between ports of the calling task and checks the codes of calls that must succeed
 * or fail. NewPort gives a port with a receive and a send right, and Send queues a Packet on it,
 * with or without a reply port. The tests call mach_msg themselves to receive, choosing buffer
 * size and timeout. Dropping the receive right through mach_port_mod_refs ends a port, which
 * serves both as cleanup and as the event under test.
 */
#include <mach/mach_exc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

struct Packet {
  mach_msg_header_t head;
  int32_t payload;
};

// One name holds both rights, so the same value serves for sending, receiving and destroying. The
// send right can be dropped on its own and leaves the port alive.
mach_port_t NewPort() {
  mach_port_t port = MACH_PORT_NULL;
  EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
  EXPECT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
  return port;
}

mach_msg_return_t Send(mach_port_t dest, mach_port_t reply, int32_t payload, mach_msg_id_t id = 7) {
  Packet packet{};
  // COPY_SEND leaves the caller's send right in place, so a port can be sent to again. Without a
  // reply port the local disposition is 0, as there is no right to make.
  packet.head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, reply ? MACH_MSG_TYPE_MAKE_SEND_ONCE : 0);
  packet.head.msgh_remote_port = dest;
  packet.head.msgh_local_port = reply;
  packet.head.msgh_id = id;
  packet.payload = payload;
  return mach_msg(&packet.head, MACH_SEND_MSG, sizeof packet, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
}

// A message arrives whole, turned round: its remote port is the sender's reply port with a
// send-once right, which one reply uses up.
TEST(MachPort, MessageArrivesTurnedRoundAndReplyUsesTheSendOnceRight) {
  mach_port_t service = NewPort();
  mach_port_t reply = NewPort();
  ASSERT_EQ(Send(service, reply, 1234), MACH_MSG_SUCCESS);
  Packet got{};
  ASSERT_EQ(mach_msg(&got.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof got, service, 5000, MACH_PORT_NULL),
            MACH_MSG_SUCCESS);
  // Send leaves msgh_size at zero, so this value has to come from the transfer itself.
  EXPECT_EQ(got.head.msgh_size, sizeof got);
  EXPECT_EQ(got.head.msgh_remote_port, reply);
  EXPECT_EQ(got.head.msgh_local_port, service);
  EXPECT_EQ(MACH_MSGH_BITS_REMOTE(got.head.msgh_bits), unsigned{MACH_MSG_TYPE_PORT_SEND_ONCE});
  EXPECT_EQ(got.payload, 1234);

  Packet answer{};
  // The received type doubles as a disposition: MACH_MSG_TYPE_PORT_SEND_ONCE equals
  // MACH_MSG_TYPE_MOVE_SEND_ONCE, so the answer gives the right away.
  answer.head.msgh_bits = MACH_MSGH_BITS_REMOTE(got.head.msgh_bits);
  answer.head.msgh_remote_port = got.head.msgh_remote_port;
  answer.head.msgh_id = 107;
  ASSERT_EQ(mach_msg(&answer.head, MACH_SEND_MSG, sizeof answer, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
            MACH_MSG_SUCCESS);
  EXPECT_EQ(mach_msg(&answer.head, MACH_SEND_MSG, sizeof answer, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
            MACH_SEND_INVALID_DEST)
      << "a send-once right serves one message";
  Packet answered{};
  ASSERT_EQ(mach_msg(&answered.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof answered, reply, 5000, MACH_PORT_NULL),
            MACH_MSG_SUCCESS);
  EXPECT_EQ(answered.head.msgh_id, 107);
  mach_port_mod_refs(mach_task_self(), service, MACH_PORT_RIGHT_RECEIVE, -1);
  mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
}

TEST(MachPort, RejectsBadCalls) {
  mach_port_t port = NewPort();
  const mach_port_t task = mach_task_self();
  mach_port_t name = MACH_PORT_NULL;
  EXPECT_EQ(mach_port_allocate(task + 1, MACH_PORT_RIGHT_RECEIVE, &name), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(mach_port_allocate(task, MACH_PORT_RIGHT_SEND, &name), KERN_INVALID_VALUE);
  EXPECT_EQ(mach_port_insert_right(task, port, port + 1, MACH_MSG_TYPE_MAKE_SEND), KERN_INVALID_VALUE);
  // Flipping bit 16 keeps the low 16 bits: 0x10005 would become 0x5. Both arguments change alike,
  // so the mismatch tried above cannot be what is refused.
  EXPECT_EQ(mach_port_insert_right(task, port ^ 0x10000, port ^ 0x10000, MACH_MSG_TYPE_MAKE_SEND), KERN_INVALID_NAME)
      << "a stale generation names nothing";
  EXPECT_EQ(Send(port + 0x7F, MACH_PORT_NULL, 0), MACH_SEND_INVALID_DEST);
  Packet small{};
  small.head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  small.head.msgh_remote_port = port;
  EXPECT_EQ(mach_msg(&small.head, MACH_SEND_MSG, 20, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), MACH_SEND_MSG_TOO_SMALL);
  Packet got{};
  // The short send must have queued nothing, so this receive runs into its 10 ms timeout.
  EXPECT_EQ(mach_msg(&got.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof got, port, 10, MACH_PORT_NULL),
            MACH_RCV_TIMED_OUT);
  // A message must be waiting, since the next receive has no timeout and would block on an empty
  // port. Its buffer has room for the header but not for the payload.
  ASSERT_EQ(Send(port, MACH_PORT_NULL, 1), MACH_MSG_SUCCESS);
  EXPECT_EQ(mach_msg(&got.head, MACH_RCV_MSG, 0, sizeof(mach_msg_header_t), port, 0, MACH_PORT_NULL),
            MACH_RCV_TOO_LARGE);
  // The first call drops the send right. The second finds the name still alive through its receive
  // right, hence KERN_INVALID_RIGHT and not KERN_INVALID_NAME.
  EXPECT_EQ(mach_port_deallocate(task, port), KERN_SUCCESS);
  EXPECT_EQ(mach_port_deallocate(task, port), KERN_INVALID_RIGHT);
  EXPECT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
  EXPECT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_INVALID_NAME);
}

// Ending a port wakes its waiting receiver, and the queued message's reply port dies with it,
// so that a sender waiting for the reply stops waiting.
TEST(MachPort, DestroyWakesReceiverAndKillsQueuedReplyPorts) {
  mach_port_t service = NewPort();
  mach_port_t idle = NewPort();
  // Starts as a value that the final check rejects.
  mach_msg_return_t woke = MACH_MSG_SUCCESS;
  std::thread receiver([&] {
    Packet got{};
    woke = mach_msg(&got.head, MACH_RCV_MSG, 0, sizeof got, idle, 0, MACH_PORT_NULL);
  });
  mach_port_t reply = NewPort();
  ASSERT_EQ(Send(service, reply, 5), MACH_MSG_SUCCESS);
  ASSERT_EQ(mach_port_mod_refs(mach_task_self(), service, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
  EXPECT_EQ(Send(service, MACH_PORT_NULL, 6), MACH_SEND_INVALID_DEST);
  Packet got{};
  EXPECT_EQ(mach_msg(&got.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof got, reply, 5000, MACH_PORT_NULL),
            MACH_RCV_INVALID_NAME);
  // The idle receiver has not necessarily started waiting; either way it must end.
  ASSERT_EQ(mach_port_mod_refs(mach_task_self(), idle, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
  // Joining first makes it safe to read woke, which the other thread writes.
  receiver.join();
  EXPECT_TRUE(woke == MACH_RCV_PORT_DIED || woke == MACH_RCV_INVALID_NAME) << std::hex << woke;
}

// Ports are a bounded table; freed entries serve again.
TEST(MachPort, TableIsBoundedAndReused) {
  std::vector<mach_port_t> ports;
  mach_port_t name = MACH_PORT_NULL;
  kern_return_t result;
  while ((result = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name)) == KERN_SUCCESS) {
    ports.push_back(name);
    // Ends the test if allocation goes on past the limit, where the loop might otherwise not stop.
    ASSERT_LE(ports.size(), size_t{PELKIN_MACH_PORT_MAX});
  }
  EXPECT_EQ(result, KERN_NO_SPACE);
  for (mach_port_t port : ports) mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
  ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name), KERN_SUCCESS);
  mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_RECEIVE, -1);
}

}  // namespace
