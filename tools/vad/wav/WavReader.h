// Reading WAV files through libsndfile, as interleaved float frames with the file's rate,
// channel count and sample encoding: for the WAV source and for checking recordings.
//
// The path may name anything: it is opened without blocking and read only when it is a
// regular file (a FIFO or device is refused at once, with a message). WavStream reads a file
// in pieces; ReadWavFile reads it whole through one, its memory growing with the samples
// actually read, never with the frame count a header claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Samples decoded per piece by ReadWavFile, and the most it reserves ahead of what it read.
inline constexpr size_t kWavReadPieceSamples = 64 * 1024;
inline constexpr size_t kWavMaxReserveSamples = 4 * 1024 * 1024;

struct WavContents {
  double sampleRate = 0;
  int channels = 0;
  bool isFloat32 = false;  // 32-bit IEEE float samples, which pass through unchanged
  bool isRF64 = false;
  std::vector<float> samples;  // interleaved
  uint64_t Frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// An open WAV file read frame by frame. Not thread-safe; one reader at a time.
class WavStream {
public:
  WavStream() = default;
  WavStream(const WavStream&) = delete;
  WavStream& operator=(const WavStream&) = delete;
  ~WavStream();

  // False with a one-line message when the file is missing, not a regular file, unreadable or
  // not a WAV file. The message starts "cannot open PATH: " when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);
  // Reads up to `frames` frames into `interleaved` (room for frames * Channels() samples);
  // returns the frames read, 0 at the end.
  uint64_t Read(float* interleaved, uint64_t frames);

  double SampleRate() const { return sampleRate_; }
  int Channels() const { return channels_; }
  bool IsFloat32() const { return isFloat32_; }
  bool IsRF64() const { return isRF64_; }
  // The frame count the header gives; a hint, which Read does not trust.
  uint64_t FramesClaimed() const { return framesClaimed_; }

private:
  void* file_ = nullptr;  // SNDFILE*
  double sampleRate_ = 0;
  int channels_ = 0;
  bool isFloat32_ = false;
  bool isRF64_ = false;
  uint64_t framesClaimed_ = 0;
};

// False with a one-line message as WavStream::Open gives.
bool ReadWavFile(const std::string& path, WavContents& out, std::string& error);
