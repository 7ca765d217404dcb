// The host's own sources: a test tone, a WAV file streamed with libsndfile, and silence.
// None paces the I/O; the host's clock does.
#pragma once

#include "tools/vad/AudioSource.h"
#include "tools/vad/wav/WavReader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A sine tone at `frequency`, the left channel at full `amplitude`, the right at half, so that
// a swapped or mixed pair of channels shows in a capture.
class ToneSource : public AudioSource {
public:
  explicit ToneSource(double frequency = 440.0, float amplitude = 0.25f)
      : frequency_(frequency), amplitude_(amplitude) {}
  bool Open(double sampleRate, uint32_t periodFrames, std::string& error) override;
  bool Read(float* interleaved, uint32_t frameCount) override;

private:
  double frequency_;
  float amplitude_;
  double sampleRate_ = 48000.0;
  uint64_t position_ = 0;
};

class SilenceSource : public AudioSource {
public:
  bool Open(double, uint32_t, std::string&) override { return true; }
  bool Read(float* interleaved, uint32_t frameCount) override;
};

// Frames a WAV source decodes at a time: its memory, whatever the file's length (128 KiB of
// samples; a third of a second at 48 kHz, so the file is read a few times a second).
inline constexpr uint32_t kWavSourceChunkFrames = 16384;

// Plays a WAV file once, streamed from the file in chunks of kWavSourceChunkFrames. Refuses a
// file whose rate or channel count differs from the device's: the host does no conversion, so
// what is played is exactly what the file holds. The chunks are read on the I/O thread, ahead
// of need: the end of the file is known when its last frame is taken, so Finished() turns true
// with the cycle that plays it.
class WavSource : public AudioSource {
public:
  explicit WavSource(std::string path) : path_(std::move(path)) {}
  bool Open(double sampleRate, uint32_t periodFrames, std::string& error) override;
  bool Read(float* interleaved, uint32_t frameCount) override;
  bool Finished() const override { return finished_.load(std::memory_order_acquire); }
  void Close() override { stream_.reset(); }
  // Frames of the file played so far.
  uint64_t FramesPlayed() const { return played_; }

private:
  // Decodes the next chunk; at the end of the file nothing is left buffered.
  void Refill();

  std::string path_;
  std::unique_ptr<WavStream> stream_;
  std::vector<float> chunk_;  // interleaved stereo, kWavSourceChunkFrames frames
  uint64_t chunkFrames_ = 0, chunkAt_ = 0;
  uint64_t played_ = 0;
  std::atomic<bool> finished_{false};
};

// The source named by --source: "tone", "silence", "wav" (with `wavPath`) or "pulse" where the
// sound-server source is built in. Null with a message for an unknown or unavailable name.
std::unique_ptr<AudioSource> MakeAudioSource(const std::string& name, const std::string& wavPath, std::string& error);
// The names MakeAudioSource knows in this build, for --help.
const char* AudioSourceNames();
