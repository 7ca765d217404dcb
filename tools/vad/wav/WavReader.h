// Reading WAV files through libsndfile: the whole file as interleaved float frames, with its
// rate, channel count and sample encoding, for the WAV source and for checking recordings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WavContents {
  double sampleRate = 0;
  int channels = 0;
  bool isFloat32 = false;  // 32-bit IEEE float samples, which pass through unchanged
  bool isRF64 = false;
  std::vector<float> samples;  // interleaved
  uint64_t Frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// False with a one-line message when the file is missing, unreadable or not a sound file.
bool ReadWavFile(const std::string& path, WavContents& out, std::string& error);
