#include "tools/vad/pulse/SinkVolume.h"

#include <gtest/gtest.h>

namespace {

TEST(SinkVolume, AveragesTheChannelsLinearGainsCappedAtOne) {
  struct Case {
    const char* what;
    std::vector<double> channelPercent;  // on the server's scale, as pactl takes it
    float scalar;
  };
  const Case cases[] = {
      {"full", {100, 100}, 1.0f},
      {"half on the cubic scale", {50, 50}, 0.125f},
      {"silent", {0, 0}, 0.0f},
      {"channels apart", {60, 20}, (0.216f + 0.008f) / 2},
      {"above full is capped", {150, 150}, 1.0f},
      {"one channel above full", {150, 0}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pa_cvolume volume;
    pa_cvolume_init(&volume);
    volume.channels = static_cast<uint8_t>(c.channelPercent.size());
    for (size_t i = 0; i < c.channelPercent.size(); ++i)
      volume.values[i] = static_cast<pa_volume_t>(c.channelPercent[i] / 100.0 * PA_VOLUME_NORM + 0.5);
    EXPECT_NEAR(SinkVolumeScalar(volume), c.scalar, 1e-4f);
  }
  pa_cvolume empty;
  pa_cvolume_init(&empty);
  EXPECT_EQ(SinkVolumeScalar(empty), 0.0f) << "a volume with no channels";
}

}  // namespace
