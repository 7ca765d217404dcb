// The recorder link's account of the audio, in-process with the driver's code: every buffer is
// handed on, not sent, or dropped for a recorder that stopped reading, and the numbers add up
// exactly; for a stopped recorder the transport holds no more than the link's backlog bound.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADPluginXPCClient.h"
#include "driver/tests/LVADTestHost.h"
#include "driver/testing/LVADTestPeerSet.h"
#include "lib/xpc/LVADHelperProtocol.h"
#include "tools/process/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;
using pelkin::process::ChildProcess;
using pelkin::process::WaitUntil;

constexpr auto ReceivedCount = &LVADTestPeerSet::ReceivedCount;

TEST(LinkCountsTest, EveryBufferIsReceivedOrCounted) {
  LVADTestPeerSet peers;
  ASSERT_TRUE(peers.StartHelper());
  LVADPluginXPCClient* link = LVADPluginXPCClient::GetInstance();
  std::vector<Float32> mix(512 * 2, 0.5f);
  const int bytes = static_cast<int>(mix.size() * sizeof(Float32));

  // Before the link: not sent, and counted so.
  link->SendAudioData(mix.data(), bytes);
  link->SendAudioData(nullptr, bytes);  // no buffer is no cycle
  link->SendAudioData(mix.data(), -8);
  EXPECT_EQ(link->GetAudioSendCounts().nNotSent, 2u);

  auto driver =
      static_cast<AudioServerPlugInDriverRef>(LVirtualAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ((*driver)->Initialize(driver, LVADTestHost::Shared().Ref()), 0);
  EXPECT_FALSE(link->IsAppConnected());
  ChildProcess* recorder = peers.StartRecorder({});
  ASSERT_NE(recorder, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return link->IsAppConnected(); }));

  // At a pace the recorder keeps up with, everything is handed on and arrives.
  for (int i = 0; i < 100; ++i) {
    link->SendAudioData(mix.data(), bytes);
    std::this_thread::sleep_for(1ms);
  }
  LVADAudioSendCounts counts = link->GetAudioSendCounts();
  EXPECT_EQ(counts.nHandedOn + counts.nDroppedBacklogged, 100u);
  EXPECT_EQ(counts.nNotSent, 2u);
  EXPECT_TRUE(WaitUntil([&] { return ReceivedCount(*recorder) == counts.nHandedOn - counts.nDroppedByTransport; }));
  EXPECT_GT(counts.nHandedOn, 0u);

  // A stopped recorder: far more than the transport keeps is sent; the rest is dropped.
  recorder->Signal(SIGSTOP);
  constexpr unsigned kFrozenSends = 5000;  // about 20 MiB
  size_t queuedMax = 0;
  for (unsigned i = 0; i < kFrozenSends; ++i) {
    link->SendAudioData(mix.data(), bytes);
    if (i % 64 == 0) queuedMax = std::max<size_t>(queuedMax, link->GetAudioSendCounts().nQueuedBytes);
  }
  counts = link->GetAudioSendCounts();
  // The transport holds a short backlog; past it the link drops without handing on.
  const uint64_t sentBefore = 100;
  EXPECT_EQ(counts.nHandedOn + counts.nDroppedBacklogged, sentBefore + kFrozenSends);
  EXPECT_GT(counts.nDroppedBacklogged, kFrozenSends / 2);
  EXPECT_LE(queuedMax, kLVADMaxRecorderBacklogBytes + 2 * static_cast<size_t>(bytes));
  recorder->Signal(SIGCONT);

  ASSERT_TRUE(WaitUntil([&] { return link->GetAudioSendCounts().nQueuedBytes == 0; }));
  counts = link->GetAudioSendCounts();
  const uint64_t expected = counts.nHandedOn - counts.nDroppedByTransport;
  EXPECT_TRUE(WaitUntil([&] { return ReceivedCount(*recorder) == expected; }))
      << "received " << ReceivedCount(*recorder) << ", handed on " << counts.nHandedOn << ", dropped "
      << counts.nDroppedByTransport;
  // Audio flows again after the resumption.
  link->SendAudioData(mix.data(), bytes);
  EXPECT_TRUE(WaitUntil([&] { return ReceivedCount(*recorder) == expected + 1; }));
}

// A second endpoint replaces the recorder connection: the client keeps exactly one.
TEST(LinkCountsTest, ASecondEndpointLeavesOneRecorderConnection) {
  LVADTestPeerSet peers;
  ASSERT_TRUE(peers.StartHelper());
  LVADPluginXPCClient* link = LVADPluginXPCClient::GetInstance();
  auto driver =
      static_cast<AudioServerPlugInDriverRef>(LVirtualAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_EQ((*driver)->Initialize(driver, LVADTestHost::Shared().Ref()), 0);
  ChildProcess* first = peers.StartRecorder({});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return link->IsAppConnected(); }));
  ChildProcess* second = peers.StartRecorder({});
  ASSERT_NE(second, nullptr);
  std::vector<Float32> mix(64, 0.5f);
  ASSERT_TRUE(WaitUntil([&] {
    link->SendAudioData(mix.data(), static_cast<int>(mix.size() * sizeof(Float32)));
    return ReceivedCount(*second) > 0;
  }));
  const unsigned long firstCount = ReceivedCount(*first);
  LXPCClient* client = LXPCClientManager::GetClient(link->GetClientID());
  ASSERT_NE(client, nullptr);
  int recorderConnections = 0;
  int helperConnections = 0;
  for (LXPCConnectionClient* entry = client->lConnections.GetHead(); entry != nullptr;
       entry = LList<LXPCConnectionClient>::Next(entry)) {
    if (entry->Is("EndPointConnection", 1)) ++recorderConnections;
    if (entry->Is(kVADHelperServiceName, 0)) ++helperConnections;
  }
  EXPECT_EQ(recorderConnections, 1);
  EXPECT_EQ(helperConnections, 1);
  // The first recorder hears nothing more.
  const unsigned long secondCount = ReceivedCount(*second);
  link->SendAudioData(mix.data(), static_cast<int>(mix.size() * sizeof(Float32)));
  EXPECT_TRUE(WaitUntil([&] { return ReceivedCount(*second) > secondCount; }));
  EXPECT_EQ(ReceivedCount(*first), firstCount);
}

}  // namespace
