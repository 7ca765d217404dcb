/*
 * Fills interleaved stereo buffers from a computed sine, zeros or a decoded file, and picks the
 * source by name. For a file, Open decodes the first chunk, and Read copies from it and refills as
 * soon as it is used up. A refill that yields nothing marks the end, after which Read delivers
 * silence and still returns true.
 */
#include "tools/vad/sources/BuiltInSources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#ifdef PELKIN_VAD_HAVE_PULSE
#include "tools/vad/pulse/PulseSource.h"
#endif

bool ToneSource::Open(double sampleRate, uint32_t, std::string& error) {
  // Read divides by this rate.
  if (sampleRate <= 0) {
    error = "the device reports no sample rate";
    return false;
  }
  sampleRate_ = sampleRate;
  position_ = 0;
  return true;
}

bool ToneSource::Read(float* interleaved, uint32_t frameCount) {
  // The phase comes from the running frame number, not a summed angle, so rounding does not build
  // up and successive buffers join without a jump.
  const double step = 2.0 * std::numbers::pi * frequency_ / sampleRate_;
  for (uint32_t i = 0; i < frameCount; ++i) {
    const float value = amplitude_ * static_cast<float>(std::sin(step * static_cast<double>(position_++)));
    interleaved[2 * i] = value;
    interleaved[2 * i + 1] = 0.5f * value;
  }
  return true;
}

bool SilenceSource::Read(float* interleaved, uint32_t frameCount) {
  std::memset(interleaved, 0, sizeof(float) * 2 * frameCount);
  return true;
}

bool WavSource::Open(double sampleRate, uint32_t, std::string& error) {
  auto stream = std::make_unique<WavStream>();
  if (!stream->Open(path_, error)) return false;
  if (stream->Channels() != 2 || stream->SampleRate() != sampleRate) {
    error = path_ + " has " + std::to_string(stream->Channels()) + " channel(s) at " +
            std::to_string(static_cast<long>(stream->SampleRate())) + " Hz; the device plays 2 channels at " +
            std::to_string(static_cast<long>(sampleRate)) +
            " Hz: convert the file (for example with sox) or set the device's rate";
    return false;
  }
  // Reached only once the file is accepted, so a refused one leaves the earlier stream in place.
  stream_ = std::move(stream);
  chunk_.resize(2 * static_cast<size_t>(kWavSourceChunkFrames));
  chunkFrames_ = chunkAt_ = played_ = 0;
  Refill();
  // A file without frames is finished before the first Read.
  finished_.store(chunkFrames_ == 0, std::memory_order_release);
  return true;
}

void WavSource::Refill() {
  chunkAt_ = 0;
  chunkFrames_ = stream_ != nullptr ? stream_->Read(chunk_.data(), kWavSourceChunkFrames) : 0;
}

bool WavSource::Read(float* interleaved, uint32_t frameCount) {
  uint32_t filled = 0;
  // One request may span chunks: with 10 frames left and 512 wanted, it copies 10, refills, then
  // takes 502 from the next chunk.
  while (filled < frameCount && chunkAt_ < chunkFrames_) {
    const uint64_t take = std::min<uint64_t>(chunkFrames_ - chunkAt_, frameCount - filled);
    std::memcpy(interleaved + 2 * filled, chunk_.data() + 2 * chunkAt_, take * 2 * sizeof(float));
    filled += static_cast<uint32_t>(take);
    chunkAt_ += take;
    // Read ahead at once, so that the file's end shows with its last frame.
    if (chunkAt_ == chunkFrames_) Refill();
  }
  // If the file ends 100 frames into a 512-frame request, the other 412 are zeroed and played_
  // grows by 100.
  std::memset(interleaved + 2 * filled, 0, (frameCount - filled) * 2 * sizeof(float));
  played_ += filled;
  // The positions meet here only when a refill came back empty; the release store pairs with the
  // acquire load in Finished().
  if (chunkAt_ == chunkFrames_) finished_.store(true, std::memory_order_release);
  return true;
}

std::unique_ptr<AudioSource> MakeAudioSource(const std::string& name, const std::string& wavPath, std::string& error) {
  if (name == "tone") return std::make_unique<ToneSource>();
  if (name == "silence") return std::make_unique<SilenceSource>();
  if (name == "wav") {
    // Only a missing path is caught here; an unreadable or mismatched file fails in Open.
    if (wavPath.empty()) {
      error = "--source wav needs --wav FILE";
      return nullptr;
    }
    return std::make_unique<WavSource>(wavPath);
  }
  if (name == "pulse") {
#ifdef PELKIN_VAD_HAVE_PULSE
    (void)error;
    return MakePulseSource(PulseSourceOptions{});
#else
    error = "this build has no sound-server source (libpulse was not found when it was built)";
    return nullptr;
#endif
  }
  error = "unknown source '" + name + "': choose one of " + AudioSourceNames();
  return nullptr;
}

// Keep this list in step with the names compared in MakeAudioSource, whose unknown-name message
// prints it.
const char* AudioSourceNames() {
#ifdef PELKIN_VAD_HAVE_PULSE
  return "tone, wav, silence, pulse";
#else
  return "tone, wav, silence";
#endif
}
