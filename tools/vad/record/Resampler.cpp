/*
 * Drives one libsoxr stream over interleaved 32-bit floats, growing the caller's vector before
 * each pass and cutting it to what the pass made. Process needs a successful Open, while Flush
 * closes the stream, so further input needs another Open. When libsoxr fails, only that pass's
 * space is taken back and output of earlier passes stays in the vector.
 */
#include "tools/vad/record/Resampler.h"

#include <soxr.h>

#include <cmath>

Resampler::~Resampler() { Close(); }

bool Resampler::Open(double inputRate, double outputRate, unsigned channels, std::string& error) {
  // Releases any earlier stream first, so a failed Open leaves the resampler closed.
  Close();
  soxr_error_t failure = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t made = soxr_create(inputRate, outputRate, channels, &failure, &io, &quality, nullptr);
  if (made == nullptr || failure != nullptr) {
    error = std::string("cannot resample from ") + std::to_string(inputRate) +
            " Hz: " + (failure ? failure : "no resampler");
    if (made != nullptr) soxr_delete(made);
    return false;
  }
  soxr_ = made;
  inputRate_ = inputRate;
  outputRate_ = outputRate;
  channels_ = channels;
  return true;
}

bool Resampler::Process(const float* interleaved, uint64_t frames, std::vector<float>& out, std::string& error) {
  auto* soxr = static_cast<soxr_t>(soxr_);
  if (soxr == nullptr) {
    error = "the resampler is not open";
    return false;
  }
  while (frames > 0) {
    // Room for what this input gives, with a margin for the resampler's own rounding.
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * outputRate_ / inputRate_)) + 64;
    const size_t at = out.size();
    // For 512 stereo frames from 44100 to 48000 Hz, ceil(557.28) + 64 makes room for 622 frames,
    // or 1244 floats.
    out.resize(at + room * channels_);
    size_t used = 0, made = 0;
    if (const soxr_error_t failure = soxr_process(soxr, interleaved, frames, &used, out.data() + at, room, &made)) {
      out.resize(at);
      error = std::string("resampling failed: ") + failure;
      return false;
    }
    out.resize(at + made * channels_);
    interleaved += used * channels_;
    frames -= used;
    // A pass that neither takes nor gives frames would otherwise repeat forever.
    if (used == 0 && made == 0) break;
  }
  return true;
}

bool Resampler::Flush(std::vector<float>& out, std::string& error) {
  auto* soxr = static_cast<soxr_t>(soxr_);
  if (soxr == nullptr) return true;
  constexpr size_t kRoom = 4096;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + kRoom * channels_);
    size_t made = 0;
    // Null input tells libsoxr that the input has ended, so it releases its delayed frames; a pass
    // that makes none ends the loop.
    if (const soxr_error_t failure = soxr_process(soxr, nullptr, 0, nullptr, out.data() + at, kRoom, &made)) {
      out.resize(at);
      error = std::string("resampling failed: ") + failure;
      return false;
    }
    out.resize(at + made * channels_);
    if (made == 0) break;
  }
  Close();
  return true;
}

void Resampler::Close() {
  if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
  soxr_ = nullptr;
}
