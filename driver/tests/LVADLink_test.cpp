// The built bundle, loaded as an audio server loads it, joins a helper process and reaches a
// recorder process: by the helper's reply and by its push, again when a new recorder appears,
// with the audio and the volume arriving as the recorder's messages.
#include "driver/tests/LVADTestDriver.h"
#include "driver/testing/LVADTestPeerSet.h"
#include "tools/process/Wait.h"

#include <atomic>
#include <cstdio>
#include <thread>

CFBundleRef LVADTestBundle();

namespace {

using namespace std::chrono_literals;
using pelkin::process::ChildProcess;
using pelkin::process::WaitUntil;

template <typename Fn>
Fn Export(const char* name) {
  CFStringRef text = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
  void* function = CFBundleGetFunctionPointerForName(LVADTestBundle(), text);
  CFRelease(text);
  return reinterpret_cast<Fn>(function);
}

bool IsLinked() {
  static auto valid = Export<bool (*)()>("LVADServerIsConnectionValid");
  return valid != nullptr && valid();
}

uint32_t Fnv1a(const void* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const uint8_t*>(data)[i]) * 16777619u;
  return hash;
}

std::string AudioLine(const std::vector<Float32>& mix) {
  char line[64];
  std::snprintf(line, sizeof(line), "audio %zu %08x", mix.size() * sizeof(Float32),
                Fnv1a(mix.data(), mix.size() * sizeof(Float32)));
  return line;
}

std::string VolumeLine(Float32 scalar) {
  char line[64];
  std::snprintf(line, sizeof(line), "volume %.9g", static_cast<double>(scalar));
  return line;
}

// 512 frames of interleaved stereo, different in every cycle.
std::vector<Float32> Mix(int cycle, UInt32 frames = 512) {
  std::vector<Float32> mix(frames * 2);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<Float32>(cycle) + static_cast<Float32>(i) / 1024.0f;
  return mix;
}

// The peers come first: the service directory must be set before the driver connects.
class LinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(peers.ServiceDir().empty());
    if (HelperFirst()) {
      ASSERT_TRUE(peers.StartHelper()) << LVADTestPeerSet::HelperKind();
    }
    driver = LVADTestQueryDriver();
    ASSERT_NE(driver, nullptr);
    host.SetDriver(driver);
    host.SetProbeStateLock(false);
  }
  void TearDown() override {
    if (started) {
      EXPECT_EQ((*driver)->StopIO(driver, 3, 1), 0);
    }
  }

  virtual bool HelperFirst() { return true; }
  void Initialize() { ASSERT_EQ((*driver)->Initialize(driver, host.Ref()), 0); }
  void StartIO() {
    ASSERT_EQ((*driver)->StartIO(driver, 3, 1), 0);
    started = true;
  }
  OSStatus WriteMix(std::vector<Float32>& mix) {
    return (*driver)->DoIOOperation(driver, 3, 8, 1, kAudioServerPlugInIOOperationWriteMix,
                                    static_cast<UInt32>(mix.size() / 2), nullptr, mix.data(), nullptr);
  }
  OSStatus SetVolume(AudioObjectPropertySelector selector, Float32 value) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
    return (*driver)->SetPropertyData(driver, 9, 0, &address, 0, nullptr, sizeof(value), &value);
  }

  // One cycle to the recorder, checked byte for byte through its hash.
  void ExpectCycleArrives(ChildProcess& recorder, int cycle) {
    std::vector<Float32> mix = Mix(cycle);
    const std::vector<Float32> sent = mix;
    ASSERT_EQ(WriteMix(mix), 0);
    EXPECT_EQ(mix, sent);  // the buffer is handed on unchanged
    EXPECT_EQ(recorder.NextLineStartingWith("audio"), AudioLine(sent));
  }

  static unsigned long ReceivedCount(ChildProcess& recorder) { return LVADTestPeerSet::ReceivedCount(recorder); }

  LVADTestPeerSet peers;
  LVADTestHost& host = LVADTestHost::Shared();
  AudioServerPlugInDriverRef driver = nullptr;
  bool started = false;
};

TEST_F(LinkTest, EndpointByTheReplyToTheRequest) {
  ChildProcess* recorder = peers.StartRecorder();
  ASSERT_NE(recorder, nullptr);
  EXPECT_FALSE(IsLinked());
  Initialize();
  ASSERT_TRUE(WaitUntil(IsLinked, 10s));
  StartIO();
  ExpectCycleArrives(*recorder, 1);
  ExpectCycleArrives(*recorder, 2);

  // Each change of the volume arrives as its scalar, by either property; no change, no report.
  ASSERT_EQ(SetVolume(CAFourCC("lcsv"), 0.5f), 0);
  EXPECT_EQ(recorder->NextLineStartingWith("volume"), VolumeLine(0.5f));
  ASSERT_EQ(SetVolume(CAFourCC("lcsv"), 0.5f), 0);
  ASSERT_EQ(SetVolume(CAFourCC("lcdv"), -45.0f), 0);
  EXPECT_EQ(recorder->NextLineStartingWith("volume"), VolumeLine(0.70710677f));
  ASSERT_EQ(SetVolume(CAFourCC("lcsv"), 1.5f), 0);
  EXPECT_EQ(recorder->NextLineStartingWith("volume"), VolumeLine(1.0f));
  ASSERT_TRUE(recorder->WriteLine("stats"));
  EXPECT_EQ(recorder->NextLineStartingWith("stats"), "stats 2 8192 3 -1 -1 -1 -1");
}

TEST_F(LinkTest, EndpointByThePushOfTheHelper) {
  Initialize();
  StartIO();  // unlinked: asks the helper again, which still holds nothing
  std::vector<Float32> early = Mix(0);
  EXPECT_EQ(WriteMix(early), 0);  // dropped, not an error
  EXPECT_FALSE(IsLinked());

  ChildProcess* recorder = peers.StartRecorder();
  ASSERT_NE(recorder, nullptr);
  ASSERT_TRUE(WaitUntil(IsLinked, 10s));
  ExpectCycleArrives(*recorder, 1);
  // Nothing of the cycle before the link reached the recorder.
  ASSERT_TRUE(recorder->WriteLine("stats"));
  EXPECT_EQ(recorder->NextLineStartingWith("stats"), "stats 1 4096 0 -1 -1 -1 -1");
}

// A recorder that starts again registers a new endpoint; the driver drops the old connection
// and sends to the new one only.
TEST_F(LinkTest, ANewRecorderReplacesTheOld) {
  ChildProcess* first = peers.StartRecorder();
  ASSERT_NE(first, nullptr);
  Initialize();
  ASSERT_TRUE(WaitUntil(IsLinked, 10s));
  StartIO();
  ExpectCycleArrives(*first, 1);

  ChildProcess* second = peers.StartRecorder();
  ASSERT_NE(second, nullptr);
  // The push reaches the driver after the helper answered the recorder; audio tells when.
  const auto until = std::chrono::steady_clock::now() + 10s;
  int cycle = 2;
  std::string line;
  for (; std::chrono::steady_clock::now() < until; ++cycle) {
    std::vector<Float32> mix = Mix(cycle);
    ASSERT_EQ(WriteMix(mix), 0);
    if (second->ReadLine(&line, 20ms)) break;
  }
  ASSERT_EQ(line.rfind("audio 4096", 0), 0u) << line;
  ExpectCycleArrives(*second, 1000);
  ASSERT_TRUE(first->WriteLine("stats"));
  const std::string firstStats = first->NextLineStartingWith("stats");
  ASSERT_TRUE(second->WriteLine("stats"));
  const std::string secondStats = second->NextLineStartingWith("stats");
  unsigned long firstCount = 0;
  unsigned long secondCount = 0;
  ASSERT_EQ(std::sscanf(firstStats.c_str(), "stats %lu", &firstCount), 1) << firstStats;
  ASSERT_EQ(std::sscanf(secondStats.c_str(), "stats %lu", &secondCount), 1) << secondStats;
  // No cycle went to both; the old recorder got the first cycle at least and the new one
  // everything from the push on (a cycle in the moment of the switch may reach neither).
  const unsigned long sent = static_cast<unsigned long>(cycle) + 1;
  EXPECT_LE(firstCount + secondCount, sent) << firstStats << " / " << secondStats;
  EXPECT_GE(firstCount, 1u);
  EXPECT_GE(secondCount, 2u);
}

// The audio server may load the driver before the helper runs: the request waits in the
// connection and is answered once the helper is up.
class LateHelperTest : public LinkTest {
  bool HelperFirst() override { return false; }
};

TEST_F(LateHelperTest, TheRequestWaitsForTheHelper) {
  Initialize();
  StartIO();
  EXPECT_FALSE(IsLinked());
  ASSERT_TRUE(peers.StartHelper()) << LVADTestPeerSet::HelperKind();
  ChildProcess* recorder = peers.StartRecorder();
  ASSERT_NE(recorder, nullptr);
  ASSERT_TRUE(WaitUntil(IsLinked, 10s));
  ExpectCycleArrives(*recorder, 1);
}

TEST_F(LinkTest, ANullBufferSendsNothing) {
  ChildProcess* recorder = peers.StartRecorder();
  ASSERT_NE(recorder, nullptr);
  Initialize();
  ASSERT_TRUE(WaitUntil(IsLinked, 10s));
  auto send = Export<void (*)(void*, int)>("LVADSendAudioData");
  ASSERT_NE(send, nullptr);
  send(nullptr, 4096);
  std::vector<Float32> mix = Mix(3, 4);
  send(mix.data(), -32);  // no length at all
  send(mix.data(), static_cast<int>(mix.size() * sizeof(Float32)));
  EXPECT_EQ(recorder->NextLineStartingWith("audio"), AudioLine(mix));
  ASSERT_TRUE(recorder->WriteLine("stats"));
  EXPECT_EQ(recorder->NextLineStartingWith("stats"), "stats 1 32 0 -1 -1 -1 -1");
}

// Before Initialize the exported functions find no client: nothing happens, nothing is linked.
TEST(LinkExportsTest, DoNothingBeforeTheDriverConnects) {
  ASSERT_NE(LVADTestFactory(), nullptr);  // loads the bundle
  auto connectToApp = Export<void (*)()>("LVADPluginConnectToApp");
  auto send = Export<void (*)(void*, int)>("LVADSendAudioData");
  auto volume = Export<void (*)(double)>("LVADSendVolumeChanged");
  ASSERT_NE(connectToApp, nullptr);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(volume, nullptr);
  EXPECT_FALSE(IsLinked());
  connectToApp();
  std::vector<Float32> mix = Mix(0);
  send(mix.data(), 4096);
  volume(0.25);
  EXPECT_FALSE(IsLinked());
}

// Control threads reconnect to the held endpoint and change the volume while the I/O thread
// sends: no send may touch a connection being torn down (run under the sanitizers), and the
// link ends connected and delivering.
TEST_F(LinkTest, ReconnectingWhileAudioFlows) {
  ChildProcess* recorder = peers.StartRecorder({});
  ASSERT_NE(recorder, nullptr);
  Initialize();
  ASSERT_TRUE(WaitUntil(IsLinked, 10s));
  StartIO();
  auto reconnect = Export<void (*)()>("LVADPluginConnectToApp");
  ASSERT_NE(reconnect, nullptr);

  std::atomic<bool> stop{false};
  std::thread io([&] {
    std::vector<Float32> mix = Mix(0, 32);
    while (!stop.load()) {
      Float64 sampleTime = 0;
      UInt64 hostTime = 0;
      UInt64 seed = 0;
      EXPECT_EQ((*driver)->GetZeroTimeStamp(driver, 3, 1, &sampleTime, &hostTime, &seed), 0);
      EXPECT_EQ(WriteMix(mix), 0);
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread control([&] {
    for (int i = 0; i < 200; ++i) {
      reconnect();
      EXPECT_EQ(SetVolume(CAFourCC("lcsv"), static_cast<Float32>(i % 10) / 10.0f), 0);
    }
  });
  control.join();
  stop = true;
  io.join();
  EXPECT_TRUE(IsLinked());
  const unsigned long before = ReceivedCount(*recorder);
  std::vector<Float32> mix = Mix(7);
  ASSERT_EQ(WriteMix(mix), 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ReceivedCount(*recorder) == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(ReceivedCount(*recorder), before);
}

}  // namespace
