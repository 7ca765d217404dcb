/*
 * Checks AlignStereo on seeded noise, which makes each run repeat the same samples: one capture
 * holds the reference, and two cannot hold it.
 */
#include "tools/vad/pulse/testing/SignalAlign.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<float> Noise(size_t frames, unsigned seed, float amplitude) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-amplitude, amplitude);
  std::vector<float> samples(2 * frames);
  for (float& s : samples) s = value(random);
  return samples;
}

TEST(SignalAlign, FindsTheReferenceBesideLouderUnrelatedSound) {
  const auto reference = Noise(3000, 1, 0.3f);
  auto capture = Noise(20000, 2, 0.9f);  // louder, unrelated
  // The reference goes into these 6000 silent frames, at 1234 to 4233, so its true window holds
  // nothing else and the correlation can be 1.
  for (size_t i = 0; i < 2 * 6000; ++i) capture[i] = 0;
  const size_t at = 1234;
  std::copy(reference.begin(), reference.end(), capture.begin() + 2 * at);
  const Alignment exact = AlignStereo(reference, capture);
  EXPECT_EQ(exact.offsetFrames, static_cast<int64_t>(at));
  EXPECT_NEAR(exact.correlation, 1.0, 1e-9);

  // Swapped channels line up on the left channel search only by chance and then correlate poorly.
  auto swapped = capture;
  for (size_t i = 0; i < 3000; ++i) std::swap(swapped[2 * (at + i)], swapped[2 * (at + i) + 1]);
  EXPECT_LT(AlignStereo(reference, swapped).correlation, 0.5);
}

TEST(SignalAlign, ReportsNoPlacementWhenTheCaptureIsTooShortOrSilent) {
  const auto reference = Noise(100, 3, 0.5f);
  EXPECT_EQ(AlignStereo(reference, std::vector<float>(2 * 50)).offsetFrames, -1);
  // The 50-frame capture fails the length check; this one is long enough, but each window has zero
  // energy and is skipped.
  EXPECT_EQ(AlignStereo(reference, std::vector<float>(2 * 500)).offsetFrames, -1);
}

}  // namespace
