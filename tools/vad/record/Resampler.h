// Converting interleaved float frames from one rate to another with libsoxr at high quality.
//
// The resampler's delay stays inside it: what it outputs starts at the input's first frame,
// and Flush gives the tail still held, so that a run of input of N frames at rate I becomes,
// once flushed, N * O / I frames at rate O (rounded), aligned from its start. A recording whose
// device rate changes flushes the old resampler at the change and starts a new one: each run
// lands whole and in place, and nothing of one run leaks into the next.
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Resampler {
public:
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  bool Open(double inputRate, double outputRate, unsigned channels, std::string& error);
  // Appends to `out` what `frames` more input frames give.
  bool Process(const float* interleaved, uint64_t frames, std::vector<float>& out, std::string& error);
  // Appends the held tail to `out` and ends the run; Open starts the next one.
  bool Flush(std::vector<float>& out, std::string& error);
  void Close();

  bool IsOpen() const { return soxr_ != nullptr; }
  double InputRate() const { return inputRate_; }

private:
  void* soxr_ = nullptr;  // soxr_t
  double inputRate_ = 0, outputRate_ = 0;
  unsigned channels_ = 0;
};
