// Short clicks at known spacing in silence, to find the same moments of a signal at two points
// of the road, and the latency figures taken from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ClickTrain {
  uint32_t clicks = 0;
  // Frames from one click's start to the next; no multiple of the host's period, so that the
  // clicks fall at every phase of its cycle.
  uint64_t spacingFrames = 11025 + 37;
  uint64_t leadFrames = 4410;  // silence before the first click
  uint32_t clickFrames = 24;

  // Interleaved stereo, silence after the last click for one spacing.
  std::vector<float> Render() const;
};

// The first frame of every click in interleaved stereo `samples`: where the left channel rises
// above half the click's height after at least half a spacing of quiet.
std::vector<uint64_t> FindClicks(const std::vector<float>& samples, const ClickTrain& train);

struct LatencyFigures {
  size_t count = 0;
  double minMs = 0, medianMs = 0, p99Ms = 0, maxMs = 0;
};
// Nearest-rank percentiles; `latenciesMs` need not be sorted.
LatencyFigures Summarise(std::vector<double> latenciesMs);
