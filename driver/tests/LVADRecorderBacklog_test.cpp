// The backlog a stopped recorder is left with is bounded in periods of audio, not only in
// bytes: at the shortest periods the bytes cap alone would let hundreds of buffers wait (in
// the transport and in the socket), which a recorder that reads again must work through
// before it hears current audio.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADPluginXPCClient.h"
#include "driver/tests/LVADTestHost.h"
#include "driver/testing/LVADTestPeerSet.h"
#include "tools/process/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
using pelkin::process::ChildProcess;
using pelkin::process::WaitUntil;

unsigned long ReceivedCount(ChildProcess& recorder) {
  unsigned long count = 0;
  if (!recorder.WriteLine("stats")) return 0;
  const std::string stats = recorder.NextLineStartingWith("stats");
  return std::sscanf(stats.c_str(), "stats %lu", &count) == 1 ? count : 0;
}

TEST(RecorderBacklogTest, AStoppedRecorderIsLeftAFewPeriodsOfShortBuffers) {
  LVADTestPeerSet peers;
  ASSERT_TRUE(peers.StartHelper());
  LVADPluginXPCClient* link = LVADPluginXPCClient::GetInstance();
  auto driver =
      static_cast<AudioServerPlugInDriverRef>(LVirtualAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ((*driver)->Initialize(driver, LVADTestHost::Shared().Ref()), 0);
  ChildProcess* recorder = peers.StartRecorder({});
  ASSERT_NE(recorder, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return link->IsAppConnected(); }));

  // Buffers of 32 frames, the shortest period an audio server uses in practice.
  std::vector<Float32> mix(32 * 2, 0.5f);
  const int bytes = static_cast<int>(mix.size() * sizeof(Float32));
  link->SendAudioData(mix.data(), bytes);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedCount(*recorder) == 1; }));

  recorder->Signal(SIGSTOP);
  constexpr unsigned kFrozenSends = 4000;  // under the bytes cap, the backlog would hold about 400
  size_t queuedMax = 0;
  for (unsigned i = 0; i < kFrozenSends; ++i) {
    link->SendAudioData(mix.data(), bytes);
    queuedMax = std::max<size_t>(queuedMax, link->GetAudioSendCounts().nQueuedBytes);
  }
  const LVADAudioSendCounts frozen = link->GetAudioSendCounts();
  EXPECT_EQ(frozen.nHandedOn + frozen.nDroppedBacklogged, kFrozenSends + 1u);
  // The cap is checked before a send, so one buffer (with its framing) may pass it.
  EXPECT_LE(queuedMax, (kLVADMaxRecorderBacklogPeriods + 1) * (static_cast<size_t>(bytes) + 64));
  recorder->Signal(SIGCONT);

  ASSERT_TRUE(WaitUntil([&] { return link->GetAudioSendCounts().nQueuedBytes == 0; }));
  const LVADAudioSendCounts resumed = link->GetAudioSendCounts();
  const unsigned long backlog = resumed.nHandedOn - resumed.nDroppedByTransport - 1;
  ASSERT_TRUE(WaitUntil([&] { return ReceivedCount(*recorder) == backlog + 1; }))
      << "received " << ReceivedCount(*recorder) << " of " << backlog + 1;
  // What waited: the queue's share and the socket's, whose buffer the kernel counts at twice
  // the figure asked for, and at least the size of each record.
  const size_t socketShare = 2 * kLVADRecorderSocketBufferBytes / static_cast<size_t>(bytes);
  EXPECT_LE(backlog, kLVADMaxRecorderBacklogPeriods + 1 + socketShare);
  EXPECT_GT(backlog, 0u);
  EXPECT_EQ(resumed.nDroppedBacklogged + backlog, kFrozenSends) << "every buffer received or counted";

  // The next buffer is the next the recorder gets.
  link->SendAudioData(mix.data(), bytes);
  EXPECT_TRUE(WaitUntil([&] { return ReceivedCount(*recorder) == backlog + 2; }));
}

}  // namespace
