// The send path: a send on a connected connection whose outgoing queue is empty hands the
// record to the kernel itself, with one sendmsg() on the caller's thread and none anywhere
// else. This executable puts its own sendmsg() in front of the C library's (the transport is a
// shared library and reaches sendmsg through the dynamic linker) and counts the calls per thread.
#include "tools/process/Wait.h"

#include <xpc/xpc.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

using pelkin::process::EventQueue;

namespace {

using SendmsgFn = ssize_t (*)(int, const msghdr*, int);

std::atomic<bool> gRecording{false};
std::atomic<int> gCallsOnWatchedThread{0};
std::atomic<int> gCallsElsewhere{0};
std::atomic<pid_t> gWatchedThread{0};

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static SendmsgFn next = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
  if (gRecording.load()) {
    if (ThisThread() == gWatchedThread.load()) {
      ++gCallsOnWatchedThread;
    } else {
      ++gCallsElsewhere;
    }
  }
  return next(fd, msg, flags);
}

namespace {

// A connected pair inside this process: an anonymous listener whose peers count what they
// receive, and a client made from its endpoint.
class ConnectedPair : public ::testing::Test {
protected:
  void SetUp() override {
    listener_ = xpc_connection_create(nullptr, nullptr);
    ASSERT_NE(listener_, nullptr);
    xpc_connection_set_event_handler(listener_, [this](xpc_object_t event) {
      if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
      xpc_connection_t peer = xpc_retain(event);
      xpc_connection_set_event_handler(peer, [this, peer](xpc_object_t message) {
        if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) {
          if (message == XPC_ERROR_CONNECTION_INVALID) peer_ended_.Push(true);
          return;
        }
        if (xpc_object_t reply = xpc_dictionary_create_reply(message)) {
          xpc_connection_send_message(peer, reply);
          xpc_release(reply);
        }
        size_t length = 0;
        xpc_dictionary_get_data(message, "payload", &length);
        received_.Push(length);
      });
      xpc_connection_resume(peer);
      peers_.Push(peer);
    });
    xpc_connection_resume(listener_);
    xpc_endpoint_t endpoint = xpc_endpoint_create(listener_);
    client_ = xpc_connection_create_from_endpoint(endpoint);
    xpc_release(endpoint);
    xpc_connection_set_event_handler(client_, [this](xpc_object_t event) {
      if (event == XPC_ERROR_CONNECTION_INVALID) client_ended_.Push(true);
    });
    xpc_connection_resume(client_);

    // A round trip: afterwards the client is connected and has nothing queued.
    xpc_object_t ping = xpc_dictionary_create(nullptr, nullptr, 0);
    EventQueue<bool> replied;
    xpc_connection_send_message_with_reply(
        client_, ping, nullptr, [&](xpc_object_t reply) { replied.Push(xpc_get_type(reply) == XPC_TYPE_DICTIONARY); });
    xpc_release(ping);
    auto ok = replied.Pop();
    ASSERT_TRUE(ok.has_value() && *ok);
    ASSERT_TRUE(received_.Pop().has_value());
    ASSERT_EQ(xpc_connection_get_queued_bytes(client_), 0u);
  }

  void TearDown() override {
    xpc_connection_cancel(client_);
    client_ended_.Pop();
    if (auto peer = peers_.Pop(std::chrono::milliseconds(0))) {
      xpc_connection_cancel(*peer);
      peer_ended_.Pop();
      xpc_release(*peer);
    }
    xpc_release(client_);
    xpc_connection_cancel(listener_);
    xpc_release(listener_);
  }

  xpc_connection_t listener_ = nullptr;
  xpc_connection_t client_ = nullptr;
  EventQueue<xpc_connection_t> peers_;
  EventQueue<size_t> received_;
  EventQueue<bool> client_ended_;
  EventQueue<bool> peer_ended_;
};

TEST_F(ConnectedPair, SendWithAnEmptyQueueIsOneSendmsgOnTheCallersThread) {
  std::vector<char> payload(4096, 'p');
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_data(m, "payload", payload.data(), payload.size());
  constexpr int kSends = 50;  // well within the socket's buffer: the queue stays empty
  for (int i = 0; i < kSends; ++i) {
    gCallsOnWatchedThread = 0;
    gCallsElsewhere = 0;
    gWatchedThread = ThisThread();
    gRecording = true;
    xpc_connection_send_message(client_, m);
    EXPECT_EQ(gCallsOnWatchedThread.load(), 1) << "send " << i;
    // Had the record been left to another thread, it would only now be on its way; wait for
    // it to arrive, and for a barrier behind it, before closing the window.
    auto length = received_.Pop();
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, payload.size());
    EventQueue<bool> barrier;
    xpc_connection_send_barrier(client_, [&] { barrier.Push(true); });
    ASSERT_TRUE(barrier.Pop().has_value());
    gRecording = false;
    EXPECT_EQ(gCallsElsewhere.load(), 0) << "send " << i;
  }
  EXPECT_EQ(xpc_connection_get_dropped_count(client_), 0u);
  xpc_release(m);
}

}  // namespace
