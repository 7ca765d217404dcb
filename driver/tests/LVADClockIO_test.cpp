// The clock over a host clock the test drives, and the I/O operations against the recording
// stand-in of the recorder link.
#include "driver/LVADDriverState.h"
#include "driver/LVADHostClock.h"
#include "driver/tests/LVADTestDriver.h"
#include "driver/tests/LVADTestLink.h"

#include <atomic>
#include <cstring>

namespace {

// These values outlive a single test, so a test reads its anchor from gNow instead of assuming the
// starting value.
std::atomic<UInt64> gNow{5'000'000'000ull};
std::atomic<UInt32> gNumer{1};
std::atomic<UInt32> gDenom{1};

// The lambdas read the atomics at each call, so a test moves time just by assigning gNow.
const LVADHostClock kTestClock{
    [] { return gNow.load(); },
    [](UInt32* numer, UInt32* denom) {
      *numer = gNumer.load();
      *denom = gDenom.load();
    },
};

class ClockTest : public LVADDriverTest {
protected:
  void SetUp() override {
    // Installed before the base class sets up, so driver calls made there already see the test
    // clock.
    LVADSetHostClock(&kTestClock);
    LVADDriverTest::SetUp();
  }
  void TearDown() override { LVADSetHostClock(nullptr); }

  struct Stamp {
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
  };
  Stamp ZeroTimeStamp() {
    // The sample time starts at -1 because 0 is a valid answer; a stamp the driver did not write
    // would show.
    Stamp s{-1.0, 0, 0};
    // This is more than a query: when a period has passed, the call itself moves the clock on by
    // one. The number of calls therefore matters in the tests below.
    EXPECT_EQ(Driver().GetZeroTimeStamp(driver, 3, 0, &s.sampleTime, &s.hostTime, &s.seed), 0);
    return s;
  }
};

// About 371,519,274.38 ticks. The fraction matters, because expected host times are cut to whole
// ticks only at the end.
constexpr Float64 kPeriod44100 = 1e9 / 44100.0 * 16384.0;  // host ticks per period on 1/1

TEST_F(ClockTest, FirstStartAnchorsTheClock) {
  const UInt64 anchor = gNow.load();
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);
  EXPECT_EQ(GetValue<UInt32>(3, CAFourCC("goin")), 1u);
  const Stamp s = ZeroTimeStamp();
  EXPECT_EQ(s.sampleTime, 0.0);
  EXPECT_EQ(s.hostTime, static_cast<UInt64>(static_cast<Float64>(anchor)));
  EXPECT_EQ(s.seed, 1u);
}

TEST_F(ClockTest, ThreeAndAHalfPeriodsAdvanceOnePeriodPerCall) {
  const UInt64 anchor = gNow.load();
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);
  gNow = anchor + static_cast<UInt64>(3.5 * kPeriod44100);
  // At 3.5 periods the first three calls catch up one period each. The fourth period is still
  // ahead, so further calls repeat 49152.
  const Float64 expected[] = {16384, 32768, 49152, 49152, 49152};
  for (Float64 sampleTime : expected) {
    const Stamp s = ZeroTimeStamp();
    EXPECT_EQ(s.sampleTime, sampleTime);
    const Float64 count = sampleTime / 16384.0;
    // Computed from the anchor each time, so cut-off fractions do not add up. Three periods are
    // 1,114,557,823 ticks, while three times the truncated period would be one tick less.
    EXPECT_EQ(s.hostTime, static_cast<UInt64>(count * kPeriod44100 + static_cast<Float64>(anchor)));
    EXPECT_EQ(s.seed, 1u);
  }
  // Just before the fourth period nothing moves; at it, one more period.
  gNow = anchor + static_cast<UInt64>(kPeriod44100 * 4.0) - 1;
  EXPECT_EQ(ZeroTimeStamp().sampleTime, 49152.0);
  gNow = anchor + static_cast<UInt64>(kPeriod44100 * 4.0);
  EXPECT_EQ(ZeroTimeStamp().sampleTime, 65536.0);
}

TEST_F(ClockTest, OnlyTheStartFromZeroReanchors) {
  const UInt64 anchor = gNow.load();
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);
  gNow = anchor + static_cast<UInt64>(2 * kPeriod44100);
  // The result is dropped on purpose. Two periods have passed, so this call moves to 16384 and the
  // one after the second start reaches 32768.
  ZeroTimeStamp();
  ASSERT_EQ(Driver().StartIO(driver, 3, 2), 0);  // a second client: counted, anchor kept
  EXPECT_EQ(ZeroTimeStamp().sampleTime, 32768.0);
  EXPECT_EQ(Driver().StopIO(driver, 3, 2), 0);
  EXPECT_EQ(Driver().StopIO(driver, 3, 1), 0);
  EXPECT_EQ(GetValue<UInt32>(3, CAFourCC("goin")), 0u);
  // Two starts allow two stops. A third has no client left to count down and is refused.
  EXPECT_EQ(Driver().StopIO(driver, 3, 1), kAudioHardwareIllegalOperationError);
  // Stopped, the clock still answers from the last anchor.
  EXPECT_EQ(ZeroTimeStamp().sampleTime, 32768.0);

  // Ten periods on, a kept anchor would give a sample time above 0; the new start begins again at
  // 0 with the current host time.
  const UInt64 restart = anchor + static_cast<UInt64>(10 * kPeriod44100);
  gNow = restart;
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);
  const Stamp s = ZeroTimeStamp();
  EXPECT_EQ(s.sampleTime, 0.0);
  EXPECT_EQ(s.hostTime, restart);
}

TEST_F(ClockTest, ARateChangeKeepsAnchorAndCount) {
  const UInt64 anchor = gNow.load();
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);
  gNow = anchor + static_cast<UInt64>(1.5 * kPeriod44100);
  EXPECT_EQ(ZeroTimeStamp().sampleTime, 16384.0);
  ASSERT_EQ(Driver().PerformDeviceConfigurationChange(driver, 3, 48000, nullptr), 0);
  constexpr Float64 kPeriod48000 = 1e9 / 48000.0 * 16384.0;
  const Stamp s = ZeroTimeStamp();  // 1.5 periods of 44100 are past 1 and short of 2 at 48000
  EXPECT_EQ(s.sampleTime, 16384.0);
  // The count stays 1, but its host time is worked out again with the new period: 341,333,333
  // ticks after the anchor, where 44100 gave 371,519,274.
  EXPECT_EQ(s.hostTime, static_cast<UInt64>(1.0 * kPeriod48000 + static_cast<Float64>(anchor)));
  gNow = anchor + static_cast<UInt64>(2 * kPeriod48000);
  EXPECT_EQ(ZeroTimeStamp().sampleTime, 32768.0);
}

TEST_F(ClockTest, TheLinkHearsTheRateAtInitializeAndAtEachChangeOutsideTheStateLock) {
  // Taken as a baseline, so that reports made before this point do not count.
  const size_t before = LVADTestLink::RateReports().size();
  ASSERT_EQ(Driver().Initialize(driver, host.Ref()), 0);
  ASSERT_EQ(Driver().PerformDeviceConfigurationChange(driver, 3, 48000, nullptr), 0);
  const auto reports = LVADTestLink::RateReports();
  ASSERT_EQ(reports.size(), before + 2);
  EXPECT_EQ(reports[before].rate, 44100.0);
  EXPECT_EQ(reports[before + 1].rate, 48000.0);
  // The link must be called with the state lock released, for the initial rate as well as for a
  // change.
  for (size_t i = before; i < reports.size(); ++i) EXPECT_FALSE(reports[i].stateLockHeld) << i;
}

TEST_F(ClockTest, TheTimebaseScalesTicksPerFrame) {
  gNumer = 125;
  gDenom = 3;  // 1 tick = 41.67 ns
  // Initialize runs again after the timebase changes, so the driver can take up the new ratio.
  ASSERT_EQ(Driver().Initialize(driver, host.Ref()), 0);
  // At 125/3 ns a tick there are 24,000,000 ticks a second, which makes a period about 8,916,462.6
  // ticks.
  const Float64 period = (3.0 / 125.0) * 1e9 / 44100.0 * 16384.0;
  const UInt64 anchor = gNow.load();
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);
  gNow = anchor + static_cast<UInt64>(period) + 1;
  const Stamp s = ZeroTimeStamp();
  EXPECT_EQ(s.sampleTime, 16384.0);
  EXPECT_EQ(s.hostTime, static_cast<UInt64>(period + static_cast<Float64>(anchor)));
  // The ratio is shared by the whole program, and the other tests reckon with 1/1.
  gNumer = 1;
  gDenom = 1;
}

TEST_F(ClockTest, NullOutPointersAndWrongDevice) {
  // Each out pointer may be null; the call still succeeds.
  EXPECT_EQ(Driver().GetZeroTimeStamp(driver, 3, 0, nullptr, nullptr, nullptr), 0);
  Float64 sampleTime = 0;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  EXPECT_EQ(Driver().GetZeroTimeStamp(driver, 2, 0, &sampleTime, &hostTime, &seed), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().StartIO(driver, 8, 0), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().StopIO(driver, 1, 0), kAudioHardwareBadObjectError);
}

TEST_F(ClockTest, StartAtTheCountsMaximumIsRefused) {
  {
    LVADLockGuard lock(gLVADState.mtxState);
    // One more client would wrap the count to 0 and make a running device look idle. The start is
    // refused, a stop makes room for one, and the next start brings the count back to the maximum.
    gLVADState.nIOClientCount = UINT64_MAX;
  }
  EXPECT_EQ(Driver().StartIO(driver, 3, 1), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().StopIO(driver, 3, 1), 0);
  EXPECT_EQ(Driver().StartIO(driver, 3, 1), 0);
  LVADLockGuard lock(gLVADState.mtxState);
  EXPECT_EQ(gLVADState.nIOClientCount, UINT64_MAX);
}

TEST_F(ClockTest, StartConnectsTheRecorderWheneverItIsNotConnected) {
  const int initial = LVADTestLink::ConnectToAppCount();
  // The device is checked first: a start on a wrong object does not try to connect.
  EXPECT_EQ(Driver().StartIO(driver, 2, 1), kAudioHardwareBadObjectError);
  EXPECT_EQ(LVADTestLink::ConnectToAppCount(), initial);
  LVADTestLink::SetAppConnected(false);
  ASSERT_EQ(Driver().StartIO(driver, 3, 1), 0);
  ASSERT_EQ(Driver().StartIO(driver, 3, 2), 0);  // count above 0, still not connected
  // Each start made while unconnected asks once, whatever the client count. The third start, made
  // when connected, adds nothing.
  EXPECT_EQ(LVADTestLink::ConnectToAppCount(), initial + 2);
  LVADTestLink::SetAppConnected(true);
  ASSERT_EQ(Driver().StartIO(driver, 3, 3), 0);
  EXPECT_EQ(LVADTestLink::ConnectToAppCount(), initial + 2);
}

// ---- I/O operations ---------------------------------------------------------------------------

using IOTest = ClockTest;

TEST_F(IOTest, WillDoOnlyReadAndWriteInPlace) {
  struct Case {
    UInt32 operation;
    bool willDo;
  };
  const Case cases[] = {
      {kAudioServerPlugInIOOperationThread, false},       {kAudioServerPlugInIOOperationCycle, false},
      {kAudioServerPlugInIOOperationReadInput, true},     {kAudioServerPlugInIOOperationConvertInput, false},
      {kAudioServerPlugInIOOperationProcessInput, false}, {kAudioServerPlugInIOOperationProcessOutput, false},
      {kAudioServerPlugInIOOperationMixOutput, false},    {kAudioServerPlugInIOOperationProcessMix, false},
      {kAudioServerPlugInIOOperationConvertMix, false},   {kAudioServerPlugInIOOperationWriteMix, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so an answer left unwritten fails. In place
    // is expected to be true even for operations the driver does not do.
    Boolean willDo = !c.willDo;
    Boolean inPlace = false;
    EXPECT_EQ(Driver().WillDoIOOperation(driver, 3, 0, c.operation, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo, c.willDo) << LVADTestFourCC(c.operation);
    EXPECT_TRUE(inPlace);
    EXPECT_EQ(Driver().WillDoIOOperation(driver, 3, 0, c.operation, nullptr, nullptr), 0);
    // Begin and end accept every operation in the table, including those the driver declines, and
    // need no cycle information.
    EXPECT_EQ(Driver().BeginIOOperation(driver, 3, 0, c.operation, 512, nullptr), 0);
    EXPECT_EQ(Driver().EndIOOperation(driver, 3, 0, c.operation, 512, nullptr), 0);
  }
  Boolean flag = false;
  EXPECT_EQ(Driver().WillDoIOOperation(driver, 8, 0, kAudioServerPlugInIOOperationWriteMix, &flag, &flag),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().BeginIOOperation(driver, 2, 0, 0, 512, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().EndIOOperation(driver, 4, 0, 0, 512, nullptr), kAudioHardwareBadObjectError);
}

TEST_F(IOTest, WriteMixGoesToTheRecorderAsItIs) {
  std::vector<Float32> mix(512 * 2);
  // Each sample has a different value that Float32 holds exactly, so a change to the buffer shows
  // in a plain comparison.
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<Float32>(i) / 1024.0f;
  const std::vector<Float32> original = mix;
  const auto write = [&](AudioObjectID device, AudioObjectID stream, UInt32 operation) {
    return Driver().DoIOOperation(driver, device, stream, 0, operation, 512, nullptr, mix.data(), nullptr);
  };

  LVADTestLink::SetAppConnected(false);
  // Without a recorder the write still succeeds and the audio is dropped.
  EXPECT_EQ(write(3, 8, kAudioServerPlugInIOOperationWriteMix), 0);
  EXPECT_TRUE(LVADTestLink::AudioSends().empty());

  LVADTestLink::SetAppConnected(true);
  EXPECT_EQ(write(3, 8, kAudioServerPlugInIOOperationWriteMix), 0);
  const auto sends = LVADTestLink::AudioSends();
  ASSERT_EQ(sends.size(), 1u);
  // The link gets the caller's own buffer, not a copy. Its size is 512 frames of 2 channels at 4
  // bytes, 4096 bytes.
  EXPECT_EQ(sends[0].data, mix.data());
  EXPECT_EQ(sends[0].byteCount, 4096);
  EXPECT_FALSE(sends[0].stateLockHeld);
  EXPECT_EQ(mix, original);

  // Device and stream must both match: stream 4 on the right device is refused, and so is stream 8
  // on the wrong one.
  EXPECT_EQ(write(3, 4, kAudioServerPlugInIOOperationWriteMix), kAudioHardwareBadObjectError);
  EXPECT_EQ(write(2, 8, kAudioServerPlugInIOOperationWriteMix), kAudioHardwareBadObjectError);
  // Other operations succeed without sending. ReadInput also leaves the buffer as it was, which
  // the last comparison checks.
  EXPECT_EQ(write(3, 8, kAudioServerPlugInIOOperationReadInput), 0);
  EXPECT_EQ(write(3, 8, kAudioServerPlugInIOOperationMixOutput), 0);
  EXPECT_EQ(LVADTestLink::AudioSends().size(), 1u);
  EXPECT_EQ(mix, original);
}

}  // namespace
