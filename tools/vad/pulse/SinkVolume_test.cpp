/*
 * Checks the volume conversions against volumes built from percentages, with no sound server
 * involved. Tables cover the scalar and the undo, and a round trip ties SinkVolumeForScalar to
 * SinkVolumeScalar.
 */
#include "tools/vad/pulse/SinkVolume.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds a volume with one channel per entry, adding 0.5 so the cast rounds to the nearest step.
// The list must fit the fixed values array of pa_cvolume.
pa_cvolume Percent(const std::vector<double>& channelPercent) {
  pa_cvolume volume;
  pa_cvolume_init(&volume);
  volume.channels = static_cast<uint8_t>(channelPercent.size());
  for (size_t i = 0; i < channelPercent.size(); ++i)
    volume.values[i] = static_cast<pa_volume_t>(channelPercent[i] / 100.0 * PA_VOLUME_NORM + 0.5);
  return volume;
}

TEST(SinkVolume, TheScalarIsTheSlidersPositionCappedAtOne) {
  struct Case {
    const char* what;
    std::vector<double> channelPercent;  // on the server's scale, as pactl takes it
    float scalar;
  };
  const Case cases[] = {
      {"full", {100, 100}, 1.0f},
      {"half-way", {50, 50}, 0.5f},
      {"silent", {0, 0}, 0.0f},
      {"channels apart", {60, 20}, 0.4f},
      {"above full is capped", {150, 150}, 1.0f},
      {"one channel above full", {150, 0}, 0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(SinkVolumeScalar(Percent(c.channelPercent)), c.scalar, 1e-4f);
  }
  // Initialised but given no channels, so the average would have nothing to divide by.
  pa_cvolume empty;
  pa_cvolume_init(&empty);
  EXPECT_EQ(SinkVolumeScalar(empty), 0.0f) << "a volume with no channels";
}

TEST(SinkVolume, AScalarSetOnTheDeviceComesBackUnchanged) {
  for (float scalar : {0.0f, 0.25f, 0.5f, 0.8f, 1.0f}) {
    const pa_cvolume volume = SinkVolumeForScalar(scalar, 2);
    ASSERT_EQ(volume.channels, 2);
    EXPECT_EQ(volume.values[0], volume.values[1]);
    // Setting rounds to a whole step, so the way back may be off by a fraction of one: 0.8 becomes
    // 52429 of 65536, which reads as about 0.800003.
    EXPECT_NEAR(SinkVolumeScalar(volume), scalar, 1.0f / PA_VOLUME_NORM) << scalar;
  }
  EXPECT_EQ(SinkVolumeForScalar(1.0f, 2).values[0], PA_VOLUME_NORM);
  EXPECT_EQ(SinkVolumeForScalar(-1.0f, 2).values[0], PA_VOLUME_MUTED);
  EXPECT_EQ(SinkVolumeForScalar(7.0f, 2).values[0], PA_VOLUME_NORM);
}

TEST(SinkVolume, TheUndoRestoresWhatTheServerAttenuated) {
  struct Case {
    const char* what;
    std::vector<double> channelPercent;
    std::array<float, 2> undo;
  };
  const Case cases[] = {
      {"full", {100, 100}, {1.0f, 1.0f}},
      {"half-way: gain 0.125", {50, 50}, {8.0f, 8.0f}},
      {"channels apart", {50, 100}, {8.0f, 1.0f}},
      {"a silent channel stays silent", {0, 50}, {0.0f, 8.0f}},
      {"mono", {50}, {8.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At 50% the gain is 0.5 cubed, 0.125, and its inverse 8. The mono case leaves the second
    // factor at its initial 1.
    const auto undo = SinkVolumeUndo(Percent(c.channelPercent));
    EXPECT_NEAR(undo[0], c.undo[0], 1e-3f);
    EXPECT_NEAR(undo[1], c.undo[1], 1e-3f);
  }
  // A sample the server scaled by the gain is restored within one rounding.
  const pa_cvolume volume = Percent({37, 37});
  // 37% gives a gain of about 0.0507 and an undo of about 19.74, neither an exact power of two, so
  // rounding really takes part here.
  const float gain = static_cast<float>(pa_sw_volume_to_linear(volume.values[0]));
  for (float sample : {0.5f, -0.999f, 1e-3f}) EXPECT_FLOAT_EQ(sample * gain * SinkVolumeUndo(volume)[0], sample);
}

}  // namespace
