/*
 * Builds a stereo signal of short clicks, finds their start frames again in captured audio with a
 * threshold tied to the same height, and condenses latencies into a few figures.
 */
#include "tests/pulse/ClickTrain.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kClickHeight = 0.8f;
}

std::vector<float> ClickTrain::Render() const {
  std::vector<float> samples(2 * (leadFrames + (clicks + 1) * spacingFrames), 0.0f);
  for (uint32_t c = 0; c < clicks; ++c) {
    const uint64_t start = leadFrames + c * spacingFrames;
    for (uint32_t i = 0; i < clickFrames; ++i) {
      samples[2 * (start + i)] = kClickHeight;
      samples[2 * (start + i) + 1] = -0.5f * kClickHeight;
    }
  }
  return samples;
}

std::vector<uint64_t> FindClicks(const std::vector<float>& samples, const ClickTrain& train) {
  std::vector<uint64_t> found;
  const uint64_t quietNeeded = train.spacingFrames / 2;
  uint64_t quiet = quietNeeded;  // the capture may start with the first click
  for (uint64_t i = 0; i < samples.size() / 2; ++i) {
    if (std::fabs(samples[2 * i]) > 0.5f * kClickHeight) {
      // A click counts once, at its first loud frame: with a spacing of 11062 frames it needs 5531
      // quiet frames before it, which the later frames of the same click lack.
      if (quiet >= quietNeeded) found.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

LatencyFigures Summarise(std::vector<double> latenciesMs) {
  LatencyFigures figures;
  figures.count = latenciesMs.size();
  if (latenciesMs.empty()) return figures;
  std::sort(latenciesMs.begin(), latenciesMs.end());
  const auto rank = [&](double p) {
    const auto n = static_cast<double>(latenciesMs.size());
    // From 1-based rank to index: of 24 values the median is rank 12, index 11, and the 99th
    // percentile rank 24, the maximum.
    const auto index = static_cast<size_t>(std::max(1.0, std::ceil(p * n))) - 1;
    return latenciesMs[std::min(index, latenciesMs.size() - 1)];
  };
  figures.minMs = latenciesMs.front();
  figures.medianMs = rank(0.5);
  figures.p99Ms = rank(0.99);
  figures.maxMs = latenciesMs.back();
  return figures;
}
