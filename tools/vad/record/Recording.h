// What the recorder writes: the destination (a file, or standard output for "-"), its
// container and encoding, and the conversion of the device's audio to the file's rate.
//
// The file's rate is fixed once: the rate asked for, or else the device's rate when the first
// rate is known. Input at another rate is resampled (libsoxr, high quality), never relabelled;
// at a change of the input rate the resampler of the run before is flushed into the file, so
// every run lands whole and in order (see Resampler.h for the delay).
//
// WAV is written by our WavWriter (see there for why), FLAC by libsndfile, raw as bare
// little-endian samples. WAV and raw samples are gathered and written in batches (see
// WriteBatch.h): a WAV's before each header refresh, raw ones at least once in
// kHeaderRefreshSeconds of audio, both at UpdateHeader and at Close. A recording killed at any
// moment thus lacks at most the frames of the last refresh interval. One thread at a time.
#pragma once

#include "tools/vad/record/Resampler.h"
#include "tools/vad/wav/SampleFormat.h"
#include "tools/vad/wav/WavWriter.h"
#include "tools/vad/wav/WriteBatch.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum class Container { kWav, kFlac, kRaw };

// "wav", "flac" or "raw".
bool ParseContainer(const std::string& text, Container& out);
// By the file name's extension (".flac", ".raw", ".pcm"); WAV otherwise and for "-".
Container ContainerForName(const std::string& path);
const char* ContainerName(Container container);

// A WAV header is brought up to date, and raw samples written, at least this often while
// recording (in audio time, which the device delivers in real time): a recorder killed with
// SIGKILL loses at most this.
inline constexpr double kHeaderRefreshSeconds = 0.25;

struct RecordingOptions {
  std::string path;  // "-": standard output
  Container container = Container::kWav;
  SampleFormat format = SampleFormat::kFloat32;
  uint32_t fileRate = 0;  // 0: the first input rate
  uint64_t riffSizeLimit = 0xFFFFFFFFull;
};

class Recording {
public:
  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording();

  // Checks the options and opens the destination, so that a bad path fails before any wait.
  // The header follows once the file's rate is known.
  bool Open(const RecordingOptions& options, std::string& error);
  // The rate of the input from now on. The first call starts the file.
  bool SetInputRate(double rate, std::string& error);
  bool Append(const float* interleaved, uint64_t frames, std::string& error);
  // Brings a WAV header up to date with what was appended, writing the samples gathered
  // before it; for raw, writes what is gathered (the recorder does so in a pause, so that a
  // pause leaves nothing unwritten and no stale header behind).
  bool UpdateHeader(std::string& error);
  // True when UpdateHeader has something to do.
  bool HeaderBehind() const;
  // Flushes the resampler, writes what is gathered, finishes the header and closes.
  bool Close(std::string& error);
  // Closes and, when nothing was written to a named file, removes it.
  void Discard();

  bool Started() const { return started_; }
  double InputRate() const { return inputRate_; }
  uint32_t FileRate() const { return fileRate_; }
  bool Resampling() const { return resampler_.IsOpen(); }
  uint64_t InputFrames() const { return inputFrames_; }
  uint64_t FileFrames() const { return fileFrames_; }
  uint64_t ClippedSamples() const;
  const std::string& Name() const { return name_; }

private:
  bool StartFile(std::string& error);
  bool Write(const float* interleaved, uint64_t frames, std::string& error);
  bool WriteRaw(const float* interleaved, uint64_t frames, std::string& error);
  void RecountAfterFailedWrite();
  // Frames of the file's rate in kHeaderRefreshSeconds.
  uint64_t RefreshFrames() const;

  RecordingOptions options_;
  std::string name_;
  int fd_ = -1;  // until a writer takes it over
  bool stream_ = false;
  bool createdRegular_ = false;  // a named regular file, which Discard may remove
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool started_ = false;
  bool closed_ = false;
  double inputRate_ = 0;
  uint32_t fileRate_ = 0;
  uint64_t inputFrames_ = 0, fileFrames_ = 0, clipped_ = 0;
  Resampler resampler_;
  std::vector<float> resampled_;
  std::vector<unsigned char> encoded_;
  std::vector<int32_t> ints_;
  WavWriter wav_;
  WriteBatch raw_;           // the raw container's samples not yet written
  void* sndfile_ = nullptr;  // SNDFILE*, for FLAC
};
