// Messages of one data value sent from the caller's bytes: the record is the one the
// dictionary would make, the bytes go to the kernel from where the caller keeps them (one
// sendmsg(), no copy of ours), a record that has to wait is a copy of its own, and what breaks
// a limit is refused and counted. The executable puts its own sendmsg() in front of the C
// library's to see what the transport hands the kernel on the caller's thread.
#include "platform/xpc/src/wire.h"
#include "tools/process/Wait.h"

#include <xpc/xpc.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using pelkin::process::EventQueue;

using namespace pelkin::xpc;

namespace {

using SendmsgFn = ssize_t (*)(int, const msghdr*, int);

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What the last sendmsg() on the watched thread was given.
std::atomic<pid_t> gWatchedThread{0};
std::atomic<int> gCalls{0};
std::atomic<size_t> gPieces{0};
std::atomic<const void*> gLastPieceBase{nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static SendmsgFn next = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
  if (gWatchedThread.load() != 0 && ThisThread() == gWatchedThread.load()) {
    ++gCalls;
    gPieces = msg->msg_iovlen;
    gLastPieceBase = msg->msg_iovlen > 0 ? msg->msg_iov[msg->msg_iovlen - 1].iov_base : nullptr;
  }
  return next(fd, msg, flags);
}

namespace {

// ---- The record ---------------------------------------------------------------------------

std::vector<uint8_t> DataRecord(const std::string& key, const std::vector<uint8_t>& bytes) {
  uint8_t prefix[kDataFramePrefixMaxBytes];
  const size_t size = EncodeDataFramePrefix(key, bytes.size(), prefix);
  if (size == 0) return {};
  std::vector<uint8_t> record(prefix, prefix + size);
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}

TEST(DataRecord, IsTheRecordOfTheDictionaryHoldingTheValue) {
  struct Case {
    std::string key;
    size_t length;
  } cases[] = {
      {"AUDIO_DATA", 4096}, {"AUDIO_DATA", 0}, {"k", 1}, {"", 17}, {std::string(kXPCMaxKeyBytes, 'k'), 256},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.length);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_data(message, c.key.c_str(), bytes.data(), bytes.size());
    std::vector<uint8_t> encoded;
    FdList fds;
    ASSERT_EQ(EncodeFrame(message, FrameInfo{}, encoded, fds), EncodeResult::kOk);
    EXPECT_EQ(DataRecord(c.key, bytes), encoded) << "key of " << c.key.size() << ", " << c.length << " bytes";
    xpc_release(message);
  }
}

TEST(DataRecord, RefusesWhatBreaksALimit) {
  uint8_t prefix[kDataFramePrefixMaxBytes];
  const size_t fixed = kFrameHeaderBytes + 1 + 4 + 4 + 1 + 4;
  EXPECT_EQ(EncodeDataFramePrefix(std::string(kXPCMaxKeyBytes + 1, 'k'), 1, prefix), 0u) << "key too long";
  EXPECT_EQ(EncodeDataFramePrefix("k", kXPCMaxMessageBytes, prefix), 0u) << "record too large";
  EXPECT_EQ(EncodeDataFramePrefix("k", kXPCMaxMessageBytes - fixed - 1 + 1, prefix), 0u) << "one byte too many";
  EXPECT_EQ(EncodeDataFramePrefix("k", kXPCMaxMessageBytes - fixed - 1, prefix), fixed + 1) << "exactly the limit";
}

// ---- On a connection ----------------------------------------------------------------------

// An anonymous listener of this process whose one peer reports every data value it receives,
// and a client made from its endpoint.
class DataMessages : public ::testing::Test {
protected:
  void SetUp() override {
    listener_ = xpc_connection_create(nullptr, nullptr);
    ASSERT_NE(listener_, nullptr);
    xpc_connection_set_event_handler(listener_, [this](xpc_object_t event) {
      if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
      xpc_connection_t peer = xpc_retain(event);
      xpc_connection_set_event_handler(peer, [this](xpc_object_t message) {
        if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) {
          if (message == XPC_ERROR_CONNECTION_INVALID) peer_ended_.Push(true);
          return;
        }
        size_t length = 0;
        const void* bytes = xpc_dictionary_get_data(message, "AUDIO_DATA", &length);
        const auto* begin = static_cast<const uint8_t*>(bytes);
        received_.Push(Received{xpc_dictionary_get_count(message), std::vector<uint8_t>(begin, begin + length)});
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
    // Once the first message is in, the client is connected and has nothing queued.
    const uint8_t hello = 1;
    xpc_connection_send_data_message(client_, "AUDIO_DATA", &hello, 1);
    ASSERT_TRUE(received_.Pop().has_value());
    auto peer = peers_.Pop();
    ASSERT_TRUE(peer.has_value());
    peer_ = *peer;
  }

  void TearDown() override {
    gWatchedThread = 0;
    xpc_connection_cancel(client_);
    client_ended_.Pop();
    if (peer_ != nullptr) {
      xpc_connection_cancel(peer_);
      peer_ended_.Pop();
      xpc_release(peer_);
    }
    xpc_release(client_);
    xpc_connection_cancel(listener_);
    xpc_release(listener_);
  }

  struct Received {
    size_t entries;
    std::vector<uint8_t> bytes;
  };

  xpc_connection_t listener_ = nullptr;
  xpc_connection_t client_ = nullptr;
  xpc_connection_t peer_ = nullptr;
  EventQueue<xpc_connection_t> peers_;
  EventQueue<Received> received_;
  EventQueue<bool> client_ended_;
  EventQueue<bool> peer_ended_;
};

TEST_F(DataMessages, GoToTheKernelFromTheCallersBytesInOneSendmsg) {
  std::vector<uint8_t> payload(4096);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 20; ++i) {
    gCalls = 0;
    gPieces = 0;
    gLastPieceBase = nullptr;
    gWatchedThread = ThisThread();
    xpc_connection_send_data_message(client_, "AUDIO_DATA", payload.data(), payload.size());
    gWatchedThread = 0;
    EXPECT_EQ(gCalls.load(), 1) << "send " << i;
    EXPECT_EQ(gPieces.load(), 2u) << "send " << i;
    EXPECT_EQ(gLastPieceBase.load(), payload.data()) << "send " << i << ": the bytes were copied first";
    auto got = received_.Pop();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->entries, 1u);
    EXPECT_EQ(got->bytes, payload);
  }
  EXPECT_EQ(xpc_connection_get_dropped_count(client_), 0u);
}

TEST_F(DataMessages, ThatWaitForThePeerAreCopiesOfTheirOwn) {
  // A suspended peer reads nothing: the socket's buffer fills and the rest waits in the queue.
  xpc_connection_suspend(peer_);
  std::vector<uint8_t> buffer(1024);
  uint32_t sent = 0;
  auto send_next = [&] {
    // The caller reuses one buffer, as the audio path does.
    std::memset(buffer.data(), static_cast<int>(sent & 0xFF), buffer.size());
    std::memcpy(buffer.data(), &sent, sizeof sent);
    xpc_connection_send_data_message(client_, "AUDIO_DATA", buffer.data(), buffer.size());
    ++sent;
  };
  while (xpc_connection_get_queued_bytes(client_) == 0 && sent < 100000) send_next();
  ASSERT_GT(xpc_connection_get_queued_bytes(client_), 0u) << "the queue never came into use";
  for (int i = 0; i < 50; ++i) send_next();
  std::memset(buffer.data(), 0xEE, buffer.size());  // what a queued record must not show
  xpc_connection_resume(peer_);
  for (uint32_t i = 0; i < sent; ++i) {
    auto got = received_.Pop();
    ASSERT_TRUE(got.has_value()) << "message " << i << " of " << sent;
    ASSERT_EQ(got->bytes.size(), buffer.size());
    uint32_t number = 0;
    std::memcpy(&number, got->bytes.data(), sizeof number);
    ASSERT_EQ(number, i) << "out of order or overwritten";
    EXPECT_EQ(got->bytes.back(), static_cast<uint8_t>(i & 0xFF)) << "message " << i;
  }
  EXPECT_EQ(xpc_connection_get_dropped_count(client_), 0u);
}

TEST_F(DataMessages, LargerThanASmallSendBufferArriveWhole) {
  // A real-time sender bounds the socket's share of its backlog; the longest periods still
  // make records larger than that bound.
  xpc_connection_set_send_buffer(client_, 8 * 1024);
  for (size_t length : {size_t{16 * 1024}, size_t{64 * 1024}, size_t{1024}}) {
    std::vector<uint8_t> payload(length, static_cast<uint8_t>(length >> 10));
    xpc_connection_send_data_message(client_, "AUDIO_DATA", payload.data(), payload.size());
    auto got = received_.Pop();
    ASSERT_TRUE(got.has_value()) << length;
    EXPECT_EQ(got->bytes, payload) << length;
  }
  EXPECT_EQ(xpc_connection_get_dropped_count(client_), 0u);
}

TEST_F(DataMessages, ThatBreakALimitAreRefusedAndCountedAndTheLinkStays) {
  std::vector<uint8_t> large(kXPCMaxMessageBytes);
  const std::string long_key(kXPCMaxKeyBytes + 1, 'k');
  const uint8_t one = 7;
  struct Case {
    const char* what;
    const char* key;
    const void* bytes;
    size_t length;
  } cases[] = {
      {"record too large", "AUDIO_DATA", large.data(), large.size()},
      {"key too long", long_key.c_str(), &one, 1},
      {"no key", nullptr, &one, 1},
      {"no bytes", "AUDIO_DATA", nullptr, 4},
  };
  uint64_t dropped = xpc_connection_get_dropped_count(client_);
  for (const Case& c : cases) {
    xpc_connection_send_data_message(client_, c.key, c.bytes, c.length);
    EXPECT_EQ(xpc_connection_get_dropped_count(client_), ++dropped) << c.what;
  }
  xpc_connection_send_data_message(client_, "AUDIO_DATA", &one, 1);
  auto got = received_.Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, std::vector<uint8_t>{one}) << "a refused message reached the peer, or broke the link";
  EXPECT_EQ(xpc_connection_get_protocol_error(peer_), XPCProtocolErrorNone);
}

}  // namespace
