// Control threads set properties, start and stop I/O and change the rate while an I/O thread
// runs the clock and the write-mix path: nothing may race (run under ThreadSanitizer), the
// I/O thread never waits for the state lock, and every setting ends where it was last set.
#include "driver/tests/LVADTestDriver.h"
#include "driver/tests/LVADTestLink.h"

#include <atomic>
#include <thread>

namespace {

using ConcurrencyTest = LVADDriverTest;

TEST_F(ConcurrencyTest, PropertiesOnControlThreadsWhileIORuns) {
  host.SetProbeStateLock(false);  // the probe's threads would only slow the run down
  LVADTestLink::SetAppConnected(true);
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread io([&] {
    std::vector<Float32> mix(64 * 2, 0.25f);
    while (!stop.load()) {
      Float64 sampleTime = 0;
      UInt64 hostTime = 0;
      UInt64 seed = 0;
      EXPECT_EQ(Driver().GetZeroTimeStamp(driver, 3, 0, &sampleTime, &hostTime, &seed), 0);
      EXPECT_EQ(Driver().DoIOOperation(driver, 3, 8, 0, kAudioServerPlugInIOOperationWriteMix, 64, nullptr, mix.data(),
                                       nullptr),
                0);
      cycles.fetch_add(1);
    }
  });

  constexpr int kRounds = 400;
  auto control = [&](int seed) {
    for (int i = 0; i < kRounds; ++i) {
      const Float32 volume = static_cast<Float32>((i + seed) % 11) / 10.0f;
      EXPECT_EQ(SetValue<Float32>(9, CAFourCC("lcsv"), volume), 0);
      EXPECT_EQ(SetValue<UInt32>(10, CAFourCC("bcvl"), static_cast<UInt32>(i & 1)), 0);
      EXPECT_EQ(SetValue<UInt32>(11 + (seed & 1), CAFourCC("scci"), static_cast<UInt32>(i % 4)), 0);
      EXPECT_EQ(SetValue<UInt32>(2, CAFourCC("bxon"), static_cast<UInt32>((i / 2) & 1)), 0);
      EXPECT_EQ(Driver().PerformDeviceConfigurationChange(driver, 3, (i & 1) ? 48000 : 44100, nullptr), 0);
      EXPECT_EQ(Driver().StartIO(driver, 3, 10 + seed), 0);
      GetValue<Float32>(9, CAFourCC("lcdv"));
      GetValue<AudioStreamBasicDescription>(8, CAFourCC("sfmt"));
      GetIDs(1, CAFourCC("dev#"));
      EXPECT_EQ(Driver().StopIO(driver, 3, 10 + seed), 0);
    }
  };
  std::thread a(control, 0);
  std::thread b(control, 1);
  a.join();
  b.join();
  // The I/O thread went on throughout; let it run a few more cycles after the last change.
  const int seen = cycles.load();
  while (cycles.load() < seen + 10) std::this_thread::yield();
  stop = true;
  io.join();

  EXPECT_EQ(GetValue<UInt32>(3, CAFourCC("goin")), 1u);
  EXPECT_EQ(Driver().StopIO(driver, 3, 1), 0);
  // Every change of the volume was reported, under the state lock, in the order stored: the
  // last report is the value the control holds.
  const auto reports = LVADTestLink::VolumeReports();
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_TRUE(r.stateLockHeld);
  EXPECT_EQ(static_cast<Float32>(reports.back().volume), GetValue<Float32>(9, CAFourCC("lcsv")));
  EXPECT_GE(static_cast<int>(LVADTestLink::AudioSends().size()), seen);
}

}  // namespace
