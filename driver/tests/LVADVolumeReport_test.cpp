// What the volume control tells the recorder link: each change of the stored scalar, widened
// to double, from the setting thread while it holds the state lock; nothing else.
#include "driver/tests/LVADTestDriver.h"
#include "driver/tests/LVADTestLink.h"

#include <limits>

namespace {

using VolumeReportTest = LVADDriverTest;

TEST_F(VolumeReportTest, EveryChangeOfTheScalarAndNothingElse) {
  struct Step {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    Float32 value;
    bool reported;
    Float32 scalar;  // the value reported
  };
  const Step steps[] = {
      {9, CAFourCC("lcsv"), 1.5f, true, 1.0f},
      {9, CAFourCC("lcsv"), 1.0f, false, 0},  // the stored value
      {9, CAFourCC("lcdv"), 6.0f, false, 0},  // the same scalar by its decibels
      {9, CAFourCC("lcdv"), -45.0f, true, 0.70710677f},
      {9, CAFourCC("lcdv"), -200.0f, true, 0.0f},
      {9, CAFourCC("lcsv"), -3.0f, false, 0},  // clamps to the stored 0
      {9, CAFourCC("lcsv"), 0.5f, true, 0.5f},
  };
  std::vector<double> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(LVADTestFourCC(step.selector) + " " + std::to_string(step.value));
    ASSERT_EQ(SetValue<Float32>(step.object, step.selector, step.value), 0);
    if (step.reported) expected.push_back(static_cast<double>(step.scalar));
    const auto reports = LVADTestLink::VolumeReports();
    ASSERT_EQ(reports.size(), expected.size());
    if (step.reported) {
      EXPECT_EQ(reports.back().volume, expected.back());
      EXPECT_TRUE(reports.back().stateLockHeld);
    }
  }
  // Mute, selectors and the stream's flag stay inside the driver.
  ASSERT_EQ(SetValue<UInt32>(10, CAFourCC("bcvl"), 2), 0);
  ASSERT_EQ(SetValue<UInt32>(11, CAFourCC("scci"), 1), 0);
  ASSERT_EQ(SetValue<UInt32>(8, CAFourCC("sact"), 0), 0);
  EXPECT_EQ(LVADTestLink::VolumeReports().size(), expected.size());
  // A NaN is refused and reported to nobody.
  EXPECT_EQ(SetValue<Float32>(9, CAFourCC("lcsv"), std::numeric_limits<Float32>::quiet_NaN()),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(SetValue<Float32>(9, CAFourCC("lcdv"), std::numeric_limits<Float32>::quiet_NaN()),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(LVADTestLink::VolumeReports().size(), expected.size());
  EXPECT_EQ(GetValue<Float32>(9, CAFourCC("lcsv")), 0.5f);
}

TEST_F(VolumeReportTest, InitializeJoinsTheHelperOnce) {
  EXPECT_EQ(LVADTestLink::ConnectCount(), 1);
  EXPECT_EQ(LVADTestLink::ConnectToAppCount(), 0);
  EXPECT_TRUE(LVADTestLink::AudioSends().empty());
}

}  // namespace
