/*
 * Tests the client registry and its connections against real peer processes and, in the stress
 * test, between two clients of one process. The fixture makes one client with its keys;
 * StartPeerWith hands a published endpoint to a child process, which answers over it with its pid
 * as the value of a volume message. RecordingNotify turns callbacks into queued events, and the
 * test thread takes them off to learn which process received a message. Ids come from process-wide
 * state, so each test ends with DestroyAll.
 */
#include "lib/xpc/LXPCClient.h"

#include "lib/xpc/LVADHelperMessages.h"
#include "tools/process/ChildProcess.h"
#include "tools/process/TempFolder.h"
#include "tools/process/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using pelkin::process::ChildProcess;
using pelkin::process::EventQueue;

std::string gServiceDir;

class ServiceDirEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // Under /tmp whatever TMPDIR says: socket paths must stay short.
    folder_ = std::make_unique<pelkin::process::TempFolder>("lxpc-client-test-", "/tmp");
    gServiceDir = folder_->Path();
    setenv("PELKIN_XPC_SERVICE_DIR", gServiceDir.c_str(), 1);
    xpc_set_service_directory(gServiceDir.c_str());
  }
  void TearDown() override { folder_.reset(); }

private:
  std::unique_ptr<pelkin::process::TempFolder> folder_;
};
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment object.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceDirEnvironment);

// `error` has meaning for kError events and `volume` for kMessage events; the other field keeps
// its default.
struct Event {
  enum Kind { kError, kMessage } kind;
  long connection;
  LXPCErrorType error = LXPCErrorUnknown;
  double volume = 0;
};

// Records what arrives as the recorder's side would see it.
class RecordingNotify : public LXPCClientEventNotify {
public:
  RecordingNotify() {
    bArrayForm = true;
    bEnabled = true;
  }
  void EvConnectionError(long connection, LXPCErrorType type) override {
    events.Push({Event::kError, connection, type});
  }
  void EvMessageSent(long) override {}
  void EvMessageReceived(long connection, long, const LXPCData* values, unsigned long count) override {
    // Messages without this key are dropped, so they never reach a waiting test.
    if (const LXPCData* v = LVADFindValue(values, count, kVADKeyVolumeChanged)) {
      events.Push({Event::kMessage, connection, LXPCErrorUnknown, v->dValue});
    }
  }
  void EvReplyReceived(long, const LXPCData*, unsigned long) override {}

  // The next message's pid, skipping error events.
  pid_t NextPid() {
    // Gives -1 once Pop comes back empty, which matches no child's pid, so a missing answer fails
    // the comparison. A double holds any pid exactly, so the cast back loses nothing.
    while (auto e = events.Pop()) {
      if (e->kind == Event::kMessage) return static_cast<pid_t>(e->volume);
    }
    return -1;
  }

  EventQueue<Event> events;
};

// AddKeys is given no length, so each table closes with an entry of type LXPCDataTypeNone.
const LXPCDictionaryKey kSendKeys[] = {
    {"NEW_ENDPOINT", LXPCDataTypeObject}, {"AUDIO_DATA", LXPCDataTypeData}, {"", LXPCDataTypeNone}};
const LXPCDictionaryKey kReceiveKeys[] = {{"VOLUME_CHANGED", LXPCDataTypeDouble}, {"", LXPCDataTypeNone}};

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    id = LXPCClientManager::Create(&notify);
    // Keys must be known before anything is sent: packing skips a value whose name has no key.
    // False registers the names this client sends, true those it receives.
    LXPCClientManager::AddKeys(id, kSendKeys, false);
    LXPCClientManager::AddKeys(id, kReceiveKeys, true);
  }
  // Runs before the fixture's members are destroyed, so the clients are gone before the `notify`
  // they report to. It also sets the id count back for the next test.
  void TearDown() override { LXPCClientManager::DestroyAll(); }

  // Starts a peer on its own service and hands it the endpoint; returns once it announced
  // itself on the endpoint.
  std::unique_ptr<ChildProcess> StartPeerWith(xpc_endpoint_t endpoint, const std::string& service) {
    auto peer = std::make_unique<ChildProcess>();
    EXPECT_TRUE(peer->Start({.argv = {LXPC_CLIENT_PEER_PATH, service},
                             .ownProcessGroup = false,
                             .stopGrace = std::chrono::milliseconds(0)}));
    // The peer prints this line once it is up; connecting to its service waits for it.
    EXPECT_EQ(peer->NextLine(std::chrono::seconds(20)), "ready");
    EXPECT_TRUE(LXPCClientManager::Connect(id, service.c_str(), 0, true));
    // Two connections are in play: the endpoint travels over the named service, and the peer's pid
    // comes back over the endpoint itself.
    LXPCData value = LVADNewEndpoint(endpoint);
    LXPCClientManager::GetClient(id)->SendMessage(service.c_str(), 0, &value, 1, false);
    EXPECT_EQ(notify.NextPid(), peer->Pid());
    return peer;
  }

  // Shows which of several entries with one identity a send reaches: the process that got the
  // audio answers with its own pid.
  pid_t PidAnsweringAudio(const char* name, unsigned long index) {
    static const float kSamples[4] = {0.5f, -0.5f, 0.25f, -0.25f};
    LXPCData audio = LVADAudioData(kSamples, sizeof kSamples);
    LXPCClientManager::GetClient(id)->SendMessage(name, index, &audio, 1, false);
    return notify.NextPid();
  }

  RecordingNotify notify;
  int id = 0;
};

TEST_F(ClientTest, PeersOfAPublishedEndpointBecomeEntriesAndTheNewestIsFound) {
  char name[32] = "Recorder";
  xpc_endpoint_t endpoint = LXPCClientManager::CreateEndPoint(id, name, 7);
  ASSERT_NE(endpoint, nullptr);
  // The name was copied: what the caller does with its buffer later does not matter.
  std::strcpy(name, "Overwritten");

  auto first = StartPeerWith(endpoint, "peer-first");
  // The lower-case name finds the entry created as "Recorder", since case is ignored.
  EXPECT_EQ(PidAnsweringAudio("recorder", 7), first->Pid());
  auto second = StartPeerWith(endpoint, "peer-second");
  EXPECT_EQ(PidAnsweringAudio("Recorder", 7), second->Pid());
  xpc_release(endpoint);

  // The newer peer goes away: its entry stays valid until it is disconnected.
  second->Signal(SIGKILL);
  second->Wait(std::chrono::seconds(20));
  bool sawInvalid = false;
  // Other events may be queued ahead of the one wanted, so the loop discards them until the
  // invalid-connection error appears or the queue gives nothing more.
  while (auto e = notify.events.Pop()) {
    if (e->kind == Event::kError && e->error == LXPCErrorConnectionInvalid) {
      sawInvalid = true;
      break;
    }
  }
  EXPECT_TRUE(sawInvalid);
  EXPECT_TRUE(LXPCClientManager::IsConnectionValid(id, "Recorder", 7));
  LXPCClientManager::Disconnect(id, "Recorder", 7);
  // The older entry of the same identity is now the one found.
  EXPECT_TRUE(LXPCClientManager::IsConnectionValid(id, "Recorder", 7));
  EXPECT_EQ(PidAnsweringAudio("Recorder", 7), first->Pid());
  LXPCClientManager::Disconnect(id, "Recorder", 7);
  EXPECT_FALSE(LXPCClientManager::IsConnectionValid(id, "Recorder", 7));
  // The listener has an entry of its own, so disconnecting both peers leaves the endpoint
  // published.
  EXPECT_TRUE(LXPCClientManager::IsConnectionValid(id, LXPCClient::kAnonymousConnectionName, 0));
}

TEST_F(ClientTest, IdentityIsTheNameWithoutCaseAndTheExactIndex) {
  // No such service is started by the test. Making a connection does not need one; a failure to
  // reach it would be reported later, as an event.
  EXPECT_TRUE(LXPCClientManager::Connect(id, "Some.Service", 0, true));
  EXPECT_FALSE(LXPCClientManager::Connect(id, "sOME.sERVICE", 0, true));
  EXPECT_TRUE(LXPCClientManager::Connect(id, "some.service", 1, true));
  EXPECT_TRUE(LXPCClientManager::IsConnectionValid(id, "SOME.SERVICE", 1));
  EXPECT_FALSE(LXPCClientManager::IsConnectionValid(id, "Some.Service", 2));
  LXPCClientManager::Disconnect(id, "SOME.service", 0);
  EXPECT_FALSE(LXPCClientManager::IsConnectionValid(id, "Some.Service", 0));
  EXPECT_TRUE(LXPCClientManager::IsConnectionValid(id, "Some.Service", 1));
  // A published endpoint refuses an identity in use, not one that merely shares the name.
  EXPECT_EQ(LXPCClientManager::CreateEndPoint(id, "some.service", 1), nullptr);
}

TEST_F(ClientTest, EndpointsArePublishedBesideAnExistingAnonymousEntry) {
  xpc_endpoint_t a = LXPCClientManager::CreateEndPoint(id, "A", 0);
  xpc_endpoint_t b = LXPCClientManager::CreateEndPoint(id, "B", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  unsigned long anonymous = 0;
  // The list is walked without its lock, which works here because neither endpoint has been handed
  // out and no other thread changes the list.
  for (auto* e = LXPCClientManager::GetClient(id)->lConnections.GetHead(); e != nullptr;
       e = LList<LXPCConnectionClient>::Next(e)) {
    anonymous += e->Is(LXPCClient::kAnonymousConnectionName, 0) ? 1 : 0;
  }
  EXPECT_EQ(anonymous, 2u);
  xpc_release(a);
  xpc_release(b);
}

TEST_F(ClientTest, UnknownIdsAndIdentitiesDoNothing) {
  // The fixture made the only client, so an id 100 higher belongs to none.
  EXPECT_EQ(LXPCClientManager::GetClient(id + 100), nullptr);
  EXPECT_FALSE(LXPCClientManager::Connect(id + 100, "x", 0, true));
  EXPECT_EQ(LXPCClientManager::CreateEndPoint(id + 100, "x", 0), nullptr);
  EXPECT_FALSE(LXPCClientManager::IsConnectionValid(id + 100, "x", 0));
  LXPCClientManager::Disconnect(id + 100, "x", 0);
  LXPCClientManager::Disconnect(id, "never-connected", 0);
  LXPCData audio = LVADAudioData("x", 1);
  // No other thread holds the list lock, so false here comes from the missing entry.
  EXPECT_FALSE(LXPCClientManager::GetClient(id)->TrySendMessage("never-connected", 0, &audio, 1));
}

TEST(ClientManager, IdsCountFromOneAndStartAgainAfterDestroyAll) {
  RecordingNotify notify;
  // Without the fixture, the test itself must bring the id count back to zero before it can expect
  // exact ids.
  LXPCClientManager::DestroyAll();
  EXPECT_EQ(LXPCClientManager::Create(&notify), 1);
  EXPECT_EQ(LXPCClientManager::Create(&notify), 2);
  int third = LXPCClientManager::Create(&notify);
  EXPECT_EQ(third, 3);
  LXPCClientManager::Destroy(2);
  EXPECT_EQ(LXPCClientManager::GetClient(2), nullptr);
  EXPECT_NE(LXPCClientManager::GetClient(third), nullptr);
  EXPECT_EQ(LXPCClientManager::Create(&notify), 4);  // ids are never reused before DestroyAll
  LXPCClientManager::DestroyAll();
  EXPECT_EQ(LXPCClientManager::GetClient(1), nullptr);
  EXPECT_EQ(LXPCClientManager::Create(&notify), 1);
  LXPCClientManager::DestroyAll();
}

// One thread sends on a name while another connects, disconnects and reconnects it. The
// receiving side is a second client of this process that publishes the endpoint.
TEST(ClientStress, SendingWhileTheSameNameIsReconnected) {
  LXPCClientManager::DestroyAll();
  RecordingNotify senderNotify;
  RecordingNotify receiverNotify;
  int sender = LXPCClientManager::Create(&senderNotify);
  int receiver = LXPCClientManager::Create(&receiverNotify);
  LXPCClientManager::AddKeys(sender, kSendKeys, false);
  xpc_endpoint_t endpoint = LXPCClientManager::CreateEndPoint(receiver, "Sender", 0);
  ASSERT_NE(endpoint, nullptr);
  // The raw pointer is shared with the sending thread. It stays valid because nothing destroys the
  // client until that thread has been joined.
  LXPCClient* client = LXPCClientManager::GetClient(sender);

  constexpr int kCycles = 3000;
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::atomic<long> skipped{0};
  std::thread sending([&] {
    static const float kFrame[2] = {1.0f, -1.0f};
    LXPCData audio = LVADAudioData(kFrame, sizeof kFrame);
    while (!done.load()) {
      // Skipped sends are expected: the lock may be taken, or the name may be disconnected at that
      // moment.
      if (client->TrySendMessage("Recorder", 1, &audio, 1)) {
        sent.fetch_add(1);
      } else {
        skipped.fetch_add(1);
      }
      // Unlike the call above, this one waits for the lock, so both ways of sending run against
      // the reconnecting thread.
      client->SendMessage("Recorder", 1, &audio, 1, false);
    }
  });
  int connected = 0;
  for (int i = 0; i < kCycles; ++i) {
    connected += client->ConnectEndPoint("Recorder", 1, endpoint) ? 1 : 0;
    // Happens in cycles 0, 3, 6 and so on, 1000 of the 3000, always as a pair so that the entry is
    // running again before it is disconnected.
    if (i % 3 == 0) client->Suspend("Recorder", 1);
    if (i % 3 == 0) client->Resume("Recorder", 1);
    client->Disconnect("recorder", 1);
  }
  done = true;
  sending.join();
  // Each connect must succeed: only this thread changes the sender's list, and every cycle ends by
  // freeing the identity.
  EXPECT_EQ(connected, kCycles);
  EXPECT_FALSE(client->IsConnectionValid("Recorder", 1));
  EXPECT_GT(sent.load() + skipped.load(), 0);
  xpc_release(endpoint);
  LXPCClientManager::DestroyAll();
}

}  // namespace
