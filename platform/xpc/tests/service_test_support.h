// What the multi-process connection tests share: a private service directory for the whole
// run, unique service names, the peer program, and a client whose events land in a queue.
#pragma once

#include "tools/process/ChildProcess.h"
#include "tools/process/TempFolder.h"
#include "tools/process/Wait.h"

#include <xpc/xpc.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using pelkin::process::ChildProcess;
using pelkin::process::EventQueue;

std::string gServiceDir;

const char* PeerProgram() { return XPC_TEST_PEER_PATH; }

// How long a peer has to say that it is ready, and one that was asked to end to end.
constexpr std::chrono::seconds kPeerReadyTimeout{20};
constexpr std::chrono::seconds kPeerEndTimeout{20};

class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    folder_ = std::make_unique<pelkin::process::TempFolder>("xpc-test-");
    gServiceDir = folder_->Path();
    setenv("PELKIN_XPC_SERVICE_DIR", gServiceDir.c_str(), 1);
    xpc_set_service_directory(gServiceDir.c_str());
  }
  void TearDown() override { folder_.reset(); }

private:
  std::unique_ptr<pelkin::process::TempFolder> folder_;
};
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment());

// Starts the peer program with `args`, killed at once when the test lets it go. With
// `waitReady`, returns once the peer printed its first line (its service is up).
std::unique_ptr<ChildProcess> StartPeer(std::vector<std::string> args, bool waitReady = false) {
  args.insert(args.begin(), PeerProgram());
  auto peer = std::make_unique<ChildProcess>();
  if (peer->Start({.argv = std::move(args), .stopGrace = std::chrono::milliseconds(0)}) && waitReady) {
    peer->NextLine(kPeerReadyTimeout);
  }
  return peer;
}

std::string UniqueName(const char* base) {
  static std::atomic<int> counter{0};
  return std::string("test.") + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// A client connection whose events land in a queue.
struct Client {
  explicit Client(const std::string& service) {
    connection = xpc_connection_create_mach_service(service.c_str(), nullptr, 0);
    xpc_connection_set_event_handler(connection, [this](xpc_object_t event) { Record(event); });
    xpc_connection_resume(connection);
  }
  ~Client() {
    // The handler uses this object: wait for the cancel's final event before going, even
    // when the test has already taken that event out of `events`.
    xpc_connection_cancel(connection);
    ended.Pop();
    while (auto e = events.Pop(std::chrono::milliseconds(0))) xpc_release(*e);
    xpc_release(connection);
  }
  // The default handler; a test that installs its own passes the errors on to it.
  void Record(xpc_object_t event) {
    events.Push(xpc_retain(event));
    if (event == XPC_ERROR_CONNECTION_INVALID) ended.Push(true);  // the last event
  }
  // Sends and waits for the reply (or error) with a generous deadline.
  xpc_object_t Request(xpc_object_t message) {
    // Shared with the handler, which may still run after a request given up on.
    auto reply = std::make_shared<EventQueue<xpc_object_t>>();
    xpc_connection_send_message_with_reply(connection, message, nullptr,
                                           [reply](xpc_object_t r) { reply->Push(xpc_retain(r)); });
    auto got = reply->Pop();
    return got ? *got : nullptr;
  }
  xpc_connection_t connection;
  EventQueue<xpc_object_t> events;
  EventQueue<bool> ended;
};

xpc_object_t Dict() { return xpc_dictionary_create(nullptr, nullptr, 0); }

}  // namespace
