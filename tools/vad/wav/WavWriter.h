// A streaming writer of 32-bit float WAV files whose header is always current.
//
// Every Append writes the samples and then rewrites the size fields, straight to the file with
// no buffering of its own, so a writer killed at any moment leaves a file that readers accept,
// holding every frame appended before the kill. The header reserves room for an RF64 size
// chunk; when the RIFF size would pass the 32-bit limit the file is turned into RF64 in place.
//
// One thread at a time; the writer owns its descriptor.
#pragma once

#include <cstdint>
#include <string>

class WavWriter {
public:
  struct Options {
    double sampleRate = 48000.0;
    uint16_t channels = 2;
    // The largest RIFF size (file size less 8) a plain WAV header may state. Tests lower it to
    // reach the RF64 switch without gigabytes of data.
    uint64_t riffSizeLimit = 0xFFFFFFFFull;
  };

  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Creates (or truncates) the file and writes the header of an empty recording. False with a
  // one-line message when the file cannot be made.
  bool Create(const std::string& path, const Options& options, std::string& error);
  // Appends interleaved frames (channels floats each) and brings the header up to date.
  bool Append(const float* interleaved, uint64_t frameCount, std::string& error);
  // Brings the header up to date one last time and closes the file.
  bool Close(std::string& error);

  uint64_t FramesWritten() const { return frames_; }
  bool IsRF64() const { return rf64_; }
  bool IsOpen() const { return fd_ >= 0; }

  static constexpr uint32_t kHeaderBytes = 92;

private:
  bool WriteHeaderSizes(std::string& error);
  bool SwitchToRF64(std::string& error);
  bool PutAt(uint64_t offset, const void* bytes, size_t size, std::string& error);

  int fd_ = -1;
  std::string path_;
  Options options_;
  uint64_t frames_ = 0;
  uint64_t dataBytes_ = 0;
  bool rf64_ = false;
};
