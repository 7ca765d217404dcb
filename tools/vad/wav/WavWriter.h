// A streaming writer of WAV files (32-bit float, 16-bit or 24-bit integer) whose header never
// claims more than was written.
//
// Samples are gathered in a WriteBatch and written in one call when kWriteBatchBytes are
// gathered (a larger Append goes out at once, after them) and before the header is brought up
// to date, so the header only ever counts samples already on disk. The size fields are brought
// up to date at Close and, while recording, whenever `headerRefreshFrames` frames have been added
// since the last update (0: after every Append), always after the samples they count and in one
// write: an Append writes nothing while it only gathers, one write of samples when the batch
// fills, and the samples with one more write when it brings the header up to date.
// A writer killed at any moment leaves a file that readers accept, lacking at most the frames
// appended since the last update (gathered frames are among those: no header counts them yet).
// The header reserves room for an RF64 size chunk; when the RIFF size would pass the 32-bit
// limit the file is turned into RF64 in place.
//
// The format chunk is what readers expect of each encoding: the plain 16-byte PCM form for
// integers (which every WAV reader takes) and the 18-byte form with its "fact" chunk for float.
// libsndfile writes neither of these in a form that can become RF64 (its WAV writer stops at
// 4 GiB and gives float a 16-byte chunk; its RF64 writer uses the extensible chunk that some
// readers refuse), which is why this writer is our own.
//
// On a stream (a pipe: CreateOn with `stream`) the header is written once and never rewritten,
// with its lengths left open as readers of piped WAV expect: the data length 0x7FFFF000 (which
// sox reads as "to the end of the stream"), the RIFF length to match, and a float file's fact
// count at 0 (unknown). Its batches hold at most `headerRefreshFrames` frames (0: none), so a
// live reader lags by no more than that, and UpdateHeader and Close write what is gathered.
//
// A failed write is reported by the call that made it; the samples it carried are dropped and
// no longer counted in FramesWritten().
//
// One thread at a time; the writer owns its descriptor.
#pragma once

#include "tools/vad/wav/SampleFormat.h"
#include "tools/vad/wav/WriteBatch.h"

#include <cstdint>
#include <string>
#include <vector>

class WavWriter {
public:
  struct Options {
    double sampleRate = 48000.0;
    uint16_t channels = 2;
    // The largest RIFF size (file size less 8) a plain WAV header may state. Tests lower it to
    // reach the RF64 switch without gigabytes of data.
    uint64_t riffSizeLimit = 0xFFFFFFFFull;
    SampleFormat format = SampleFormat::kFloat32;
    uint64_t headerRefreshFrames = 0;
  };

  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Creates (or truncates) the file and writes the header of an empty recording. False with a
  // one-line message when the file cannot be made.
  bool Create(const std::string& path, const Options& options, std::string& error);
  // The same on a descriptor the writer takes over: a seekable file (`stream` false) or a pipe;
  // `name` is for messages.
  bool CreateOn(int fd, bool stream, const std::string& name, const Options& options, std::string& error);
  // Appends interleaved frames (channels floats each) in the file's encoding.
  bool Append(const float* interleaved, uint64_t frameCount, std::string& error);
  // Brings the header up to date now, if frames were added since, with the samples gathered
  // before it (on a stream: writes what is gathered).
  bool UpdateHeader(std::string& error);
  // Writes what is gathered, brings the header up to date one last time and closes the file.
  bool Close(std::string& error);

  // The frames appended, whether on disk yet or gathered.
  uint64_t FramesWritten() const { return frames_; }
  // True when frames were added since the header was last brought up to date (on a stream:
  // while samples are gathered), so that UpdateHeader has something to do.
  bool HeaderBehind() const { return fd_ >= 0 && (stream_ ? batch_.Gathered() > 0 : frames_ != framesAtLastUpdate_); }
  // Integer samples clipped so far.
  uint64_t ClippedSamples() const { return clipped_; }
  bool IsRF64() const { return rf64_; }
  bool IsOpen() const { return fd_ >= 0; }
  uint32_t HeaderBytes() const { return headerBytes_; }

private:
  bool WriteHeaderSizes(std::string& error);
  bool SwitchToRF64(std::string& error);
  bool PutAt(uint64_t offset, const void* bytes, size_t size, std::string& error);
  // After a failed write of samples: counts only what reached the file. Returns false.
  bool DropUnwritten();

  int fd_ = -1;
  bool stream_ = false;
  std::string path_;
  Options options_;
  uint32_t headerBytes_ = 0;
  uint32_t factFramesAt_ = 0;  // 0: no fact chunk
  uint32_t dataSizeAt_ = 0;
  uint64_t frames_ = 0;
  uint64_t dataBytes_ = 0;
  uint64_t framesAtLastUpdate_ = 0;
  uint64_t clipped_ = 0;
  bool rf64_ = false;
  unsigned char header_[128] = {};      // the header as written, so that a refresh is one write
  std::vector<unsigned char> encoded_;  // reused, so that appends allocate nothing once warm
  WriteBatch batch_;                    // the samples not yet written
};
