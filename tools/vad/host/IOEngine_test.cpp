// The I/O thread's pacing, against a driver of a few functions whose zero time stamp is fixed at
// the start: each cycle runs once its frames are due, never before, and costs the thread one
// wake whatever the period (a thread that slept in slices woke up to 9 times a cycle).
#include "tools/vad/host/IOEngine.h"

#include <mach/mach_time.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct CycleSeen {
  uint64_t hostTime = 0;
  long voluntarySwitches = 0;  // of the calling thread, so far
};

// The one fake driver of this file; a test sets its zero time stamp and reads what it saw.
struct PacingDriver {
  std::mutex mutex;
  std::vector<CycleSeen> cycles;
  UInt64 zeroHost = 0;
};
PacingDriver gDriver;

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) { return 0; }
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) { return 0; }
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64* sample, UInt64* host,
                          UInt64* seed) {
  std::lock_guard lock(gDriver.mutex);
  *sample = 0;
  *host = gDriver.zeroHost;
  *seed = 1;
  return 0;
}
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean* willDo,
                           Boolean* inPlace) {
  *willDo = true;
  *inPlace = true;
  return 0;
}
OSStatus BeginOrEnd(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                    const AudioServerPlugInIOCycleInfo*) {
  return 0;
}
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
                       const AudioServerPlugInIOCycleInfo*, void*, void*) {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const uint64_t now = mach_absolute_time();
  std::lock_guard lock(gDriver.mutex);
  gDriver.cycles.push_back({now, usage.ru_nvcsw});
  return 0;
}

AudioServerPlugInDriverInterface MakeInterface() {
  AudioServerPlugInDriverInterface table;
  std::memset(&table, 0, sizeof table);
  table.StartIO = StartIO;
  table.StopIO = StopIO;
  table.GetZeroTimeStamp = GetZeroTimeStamp;
  table.WillDoIOOperation = WillDoIOOperation;
  table.BeginIOOperation = BeginOrEnd;
  table.DoIOOperation = DoIOOperation;
  table.EndIOOperation = BeginOrEnd;
  return table;
}
AudioServerPlugInDriverInterface gInterface = MakeInterface();
AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;

class Silence : public AudioSource {
public:
  bool Open(double, uint32_t, std::string&) override { return true; }
  bool Read(float* interleaved, uint32_t frames) override {
    std::memset(interleaved, 0, sizeof(float) * 2 * frames);
    return true;
  }
};

constexpr double kRate = 48000;

}  // namespace

TEST(IOEngineTest, EachCycleIsOneWakeAtItsDueTimeAtEveryPeriod) {
  // Periods of 0.67 ms to 85 ms, each run for about half a second.
  for (const uint32_t period : {32u, 128u, 512u, 2048u, 4096u}) {
    SCOPED_TRACE("period " + std::to_string(period));
    const double periodNs = period * 1e9 / kRate;
    const int cycles = std::max(6, static_cast<int>(0.5e9 / periodNs));
    {
      std::lock_guard lock(gDriver.mutex);
      gDriver.cycles.clear();
      // Cycle 0 is due at once, cycle k k periods later.
      gDriver.zeroHost = mach_absolute_time();
    }
    IOEngine engine(&gInterfacePointer, period);
    DeviceFacts device;
    device.device = 2;
    device.outputStream = 3;
    device.nominalRate = kRate;
    Silence source;
    std::string error;
    ASSERT_TRUE(engine.Start(device, &source, nullptr, error)) << error;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(periodNs * (cycles + 20)));
    while (engine.Cycles() < static_cast<uint64_t>(cycles) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine.Stop();
    std::lock_guard lock(gDriver.mutex);
    ASSERT_GE(gDriver.cycles.size(), static_cast<size_t>(cycles));
    for (size_t k = 0; k < gDriver.cycles.size(); ++k)
      ASSERT_GE(static_cast<double>(gDriver.cycles[k].hostTime), gDriver.zeroHost + k * periodNs)
          << "cycle " << k << " ran before its frames were due";
    // The thread's first cycle runs at once; every later one is one sleep. A cycle that is
    // late (the machine is busy) sleeps not at all, so the count can fall short, never over.
    const size_t last = gDriver.cycles.size() - 1;
    const double perCycle =
        static_cast<double>(gDriver.cycles[last].voluntarySwitches - gDriver.cycles[0].voluntarySwitches) /
        static_cast<double>(last);
    std::cout << "[ measured ] period " << period << ": " << perCycle << " wakes per cycle over " << last
              << " cycles\n";
    EXPECT_LE(perCycle, 1.05) << "voluntary context switches per cycle";
    EXPECT_GE(perCycle, 0.2) << "the thread ran ahead instead of sleeping";
  }
}

TEST(IOEngineTest, StopEndsASleepingThreadWithinItsLongestSleep) {
  {
    std::lock_guard lock(gDriver.mutex);
    gDriver.cycles.clear();
    // Due a minute from now: the thread is asleep when Stop comes.
    gDriver.zeroHost = mach_absolute_time() + 60'000'000'000ull;
  }
  IOEngine engine(&gInterfacePointer, 512);
  DeviceFacts device;
  device.device = 2;
  device.outputStream = 3;
  device.nominalRate = kRate;
  Silence source;
  std::string error;
  ASSERT_TRUE(engine.Start(device, &source, nullptr, error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  engine.Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(engine.Running());
  EXPECT_EQ(engine.Cycles(), 0u);
  // Generous against a loaded machine; a sleep to the due time would take a minute.
  EXPECT_LT(took, std::chrono::nanoseconds(IOEngine::kLongestSleepNs) + std::chrono::seconds(2));
}
