/*
 * Builds an interleaved stereo test signal by stepping two phases frame by frame, so the
 * frequencies glide without jumps.
 */
#include "tools/vad/demo/DemoSignal.h"

#include <cmath>
#include <numbers>

std::vector<float> MakeDemoSignal(double sampleRate, double seconds) {
  // A fraction of a frame is dropped; 48000 Hz for 2 s gives 96000 frames, so 192000 floats.
  const auto frames = static_cast<uint64_t>(sampleRate * seconds);
  std::vector<float> out(2 * frames);
  uint32_t noise = 0x1234567u;
  double leftPhase = 0, rightPhase = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(frames);
    leftPhase += 2.0 * std::numbers::pi * (200.0 + 1800.0 * t) / sampleRate;
    rightPhase += 2.0 * std::numbers::pi * (2000.0 - 1500.0 * t) / sampleRate;
    noise = noise * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, giving 0 up to just below 0.01.
    const float jitter = static_cast<float>(noise >> 8) / static_cast<float>(1u << 24) * 0.01f;
    out[2 * i] = 0.5f * static_cast<float>(std::sin(leftPhase)) + jitter;
    out[2 * i + 1] = 0.3f * static_cast<float>(std::sin(rightPhase)) - jitter;
  }
  return out;
}
