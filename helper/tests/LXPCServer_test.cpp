// The server and the broker in this process, with clients of this process.
#include "helper/LVADHelperXPCServer.h"
#include "helper/LXPCServer.h"
#include "helper/tests/HelperTestSupport.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

// Gives the path that the peer requirement must name for clients living in this process to be
// accepted; empty if the link cannot be read.
std::string SelfExecutable() {
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Counts refusals; otherwise a plain event interface.
class CountingNotify final : public LXPCServerEventNotify {
public:
  CountingNotify() { bEnabled = true; }
  void EvConnectionError(long, LXPCErrorType) override {}
  void EvMessageSent(long) override {}
  void EvMessageReceived(long, long, const LXPCData*, unsigned long) override {}
  void EvReplyReceived(long, const LXPCData*, unsigned long) override {}
  void EvPeerRejected() override { ++nRejected; }
  // Atomic, so the server may report a refusal on another thread while the test reads the count.
  std::atomic<int> nRejected{0};
};

// Gives each test its own scratch folder as the service directory, so the shared service name does
// not carry over between tests. Connections made by Client() are kept in clients_ and cancelled
// and released in TearDown, which runs after the test body's local server and broker are gone.
class ServerInProcess : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = scratch_.Path();
    // Set before the test body runs, so that the server and its clients look for the service name
    // in the same folder.
    xpc_set_service_directory(dir_.c_str());
  }
  void TearDown() override {
    for (xpc_connection_t c : clients_) {
      xpc_connection_cancel(c);
      xpc_release(c);
    }
  }

  // The fixture keeps the only reference, so callers must not release the connection. The handler
  // is set before the resume because a connection starts suspended and needs one by the time it
  // delivers events.
  xpc_connection_t Client() {
    xpc_connection_t c = xpc_connection_create_mach_service(kVADHelperServiceName, nullptr, 0);
    xpc_connection_set_event_handler(c, [](xpc_object_t) {});
    xpc_connection_resume(c);
    clients_.push_back(c);
    return c;
  }
  // Sends one boolean key with reply; the reply's key count, or -1 on an error.
  static long Ask(xpc_connection_t c, const char* key) {
    // Shared with the reply handler, so a reply that comes after the wait has given up still finds
    // a live promise to fill.
    auto done = std::make_shared<std::promise<long>>();
    xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_bool(message, key, true);
    xpc_connection_send_message_with_reply(c, message, nullptr, [done](xpc_object_t reply) {
      done->set_value(xpc_get_type(reply) == XPC_TYPE_ERROR ? -1 : static_cast<long>(xpc_dictionary_get_count(reply)));
    });
    xpc_release(message);
    auto future = done->get_future();
    // -2 stands for no answer within ten seconds, which keeps a silent server apart from an error
    // reply (-1) and an empty reply (0).
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -2;
    return future.get();
  }
  static bool WaitForPeers(LXPCServer& server, unsigned long count) {
    return WaitUntil([&] { return server.GetPeerCount() == count; }, std::chrono::seconds(10));
  }

  TempFolder scratch_{"helper-server-"};
  std::string dir_;
  std::vector<xpc_connection_t> clients_;
};

TEST_F(ServerInProcess, InterruptedPeerStaysInvalidatedPeerIsRemovedWithItsRole) {
  LVADHelperXPCServer broker;
  // Declared after the broker and therefore destroyed before it, so the broker outlives the server
  // that holds a pointer to it.
  LXPCServer server(&broker, true);
  broker.pServer = &server;
  broker.SetInstaller([](const char*) { return LVADInstallResult{}; });
  LVADRoleSettings roles;
  roles.bAdmitOwnUser = true;  // the clients are this process
  broker.SetRolePolicy(LVADRolePolicy(roles, geteuid()));
  server.SetPeerRequirement({{SelfExecutable()}, {}});
  server.AddKeys(arVADHelperTxKeys, true);
  server.AddKeys(arVADHelperRxKeys, false);
  ASSERT_TRUE(server.StartMachService(kVADHelperServiceName));

  xpc_connection_t driver = Client();
  EXPECT_EQ(Ask(driver, kVADKeyRequestEndpoint), 0);  // no endpoint yet: an empty reply
  ASSERT_TRUE(WaitForPeers(server, 1));
  long requester = 0;
  // Broker state is read through RunSerial, in turn with the server's own work, instead of
  // directly from the test thread.
  server.RunSerial([&] { requester = broker.hRequester; });
  ASSERT_NE(requester, 0);

  // The event is handed to the broker directly, without breaking the connection, so its effect can
  // be checked as soon as the call returns. An interruption must leave both the peer and its role
  // in place.
  broker.EvConnectionError(requester, LXPCErrorConnectionInterrupted);
  EXPECT_EQ(server.GetPeerCount(), 1u);
  server.RunSerial([&] { EXPECT_EQ(broker.hRequester, requester); });

  server.RemoveConnection(12345);  // no such peer
  EXPECT_EQ(server.GetPeerCount(), 1u);

  // Invalidation is final: the peer count falls from 1 to 0 and the requester handle returns to 0,
  // with no waiting in between.
  broker.EvConnectionError(requester, LXPCErrorConnectionInvalid);
  EXPECT_EQ(server.GetPeerCount(), 0u);
  server.RunSerial([&] { EXPECT_EQ(broker.hRequester, 0); });
  server.StopMachService();
}

TEST_F(ServerInProcess, RefusedPeersAreReportedAndNeverServed) {
  CountingNotify notify;
  LXPCServer server(&notify, true);
  // The clients run this test program, so a requirement that names only the shell refuses them.
  server.SetPeerRequirement({{"/bin/sh"}, {}});
  server.AddKeys(arVADHelperTxKeys, true);
  ASSERT_TRUE(server.StartMachService(kVADHelperServiceName));
  // Expecting -1 and not -2 means a refused client is told by an error, not left to time out. The
  // refusal is counted right afterwards without a wait, so it has to be reported before the client
  // sees that error.
  EXPECT_EQ(Ask(Client(), kVADKeyRequestEndpoint), -1);
  EXPECT_EQ(notify.nRejected.load(), 1);
  EXPECT_EQ(server.GetPeerCount(), 0u);
  server.StopMachService();
}

TEST_F(ServerInProcess, WithTheCheckOffEveryPeerIsKeptUntilItLeaves) {
  CountingNotify notify;
  // The false turns the check off; with the same requirement and the check on, these clients would
  // be refused.
  LXPCServer server(&notify, false);
  server.SetPeerRequirement({{"/bin/sh"}, {}});  // not consulted
  ASSERT_TRUE(server.StartMachService(kVADHelperServiceName));
  xpc_connection_t a = Client();
  xpc_connection_t b = Client();
  // An unanswered message only makes the connection; the peers show up in the server.
  for (xpc_connection_t c : {a, b}) {
    xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_connection_send_message(c, message);
    xpc_release(message);
  }
  EXPECT_TRUE(WaitForPeers(server, 2));
  EXPECT_EQ(notify.nRejected.load(), 0);
  server.AcceptConnection(nullptr);  // ignored
  EXPECT_EQ(server.GetPeerCount(), 2u);
  server.StopMachService();
}

TEST_F(ServerInProcess, DestroyingTheServerWhileClientsKeepAskingIsSafe) {
  for (int round = 0; round < 5; ++round) {
    // Both objects are on the heap so that the test chooses the moment and the order of their
    // destruction while the asker is still sending.
    auto* broker = new LVADHelperXPCServer();
    auto* server = new LXPCServer(broker, false);
    broker->pServer = server;
    server->AddKeys(arVADHelperTxKeys, true);
    server->AddKeys(arVADHelperRxKeys, false);
    ASSERT_TRUE(server->StartMachService(kVADHelperServiceName));
    std::atomic<bool> stop{false};
    std::thread asker([&] {
      // The thread makes and releases its own connection instead of using Client(), whose list has
      // no lock.
      xpc_connection_t c = xpc_connection_create_mach_service(kVADHelperServiceName, nullptr, 0);
      xpc_connection_set_event_handler(c, [](xpc_object_t) {});
      xpc_connection_resume(c);
      while (!stop) {
        xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
        xpc_dictionary_set_bool(message, kVADKeyRequestEndpoint, true);
        xpc_connection_send_message_with_reply(c, message, nullptr, [](xpc_object_t) {});
        xpc_release(message);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      xpc_connection_cancel(c);
      xpc_release(c);
    });
    // With at least 200 microseconds between sends, this leaves room for up to about 150 requests
    // before the server goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The server goes first because it holds a pointer to the broker. The asker is stopped only
    // after both are deleted, so requests keep coming during and after the teardown.
    delete server;
    EXPECT_EQ(gLXPCServer, nullptr);
    delete broker;
    stop = true;
    // The thread uses stop by reference, so it must be joined before the round ends.
    asker.join();
  }
}

}  // namespace
