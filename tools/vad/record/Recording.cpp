/*
 * Turns interleaved stereo floats into a WAV, FLAC or raw file at one fixed rate, whatever rates
 * the input takes on. Open only readies the descriptor; the first SetInputRate settles the file's
 * rate and starts the container, and Append fails before that. Samples then pass through the
 * resampler when it is open, and Write hands them to the container's writer. Close drains these
 * stages in the same order, and Discard removes a file that got no audio.
 */
#include "tools/vad/record/Recording.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kChannels = 2;

// Only the text is lowercased, so the suffix must be given in lower case.
bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
  return true;
}

}  // namespace

bool ParseContainer(const std::string& text, Container& out) {
  if (text == "wav")
    out = Container::kWav;
  else if (text == "flac")
    out = Container::kFlac;
  else if (text == "raw")
    out = Container::kRaw;
  else
    return false;
  return true;
}

Container ContainerForName(const std::string& path) {
  if (EndsWith(path, ".flac")) return Container::kFlac;
  if (EndsWith(path, ".raw") || EndsWith(path, ".pcm")) return Container::kRaw;
  return Container::kWav;
}

const char* ContainerName(Container container) {
  switch (container) {
    case Container::kFlac:
      return "FLAC";
    case Container::kRaw:
      return "raw";
    case Container::kWav:
      break;
  }
  return "WAV";
}

Recording::~Recording() {
  std::string ignored;
  Close(ignored);
}

bool Recording::Open(const RecordingOptions& options, std::string& error) {
  if (options.container == Container::kFlac && options.format == SampleFormat::kFloat32) {
    error = "FLAC holds integer samples: choose --format s16 or s24";
    return false;
  }
  options_ = options;
  if (options.path == "-") {
    name_ = "standard output";
    // Works on a duplicate, so that closing fd_ later leaves the process's own standard output
    // open; the minimum of 3 keeps it clear of the standard descriptors.
    fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
      error = std::string("cannot use standard output: ") + std::strerror(errno);
      return false;
    }
    struct stat st {};
    // Anything but a regular file counts as a stream, and so does a descriptor that fstat cannot
    // describe. Output redirected to a file is therefore not a stream, and FLAC is allowed there.
    stream_ = fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
    if (stream_ && options.container == Container::kFlac) {
      error = "FLAC cannot be written to a pipe; use --type wav or raw for standard output";
      return false;
    }
  } else {
    name_ = options.path;
    fd_ = ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error = "cannot create " + options.path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    // Device and inode identify the file made here, so that Discard can tell it from another one
    // later found at the same path.
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      createdRegular_ = true;
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
  }
  fileRate_ = options.fileRate;
  return true;
}

// The WAV writer counts its own clipped samples; clipped_ holds those of FLAC and raw.
uint64_t Recording::ClippedSamples() const { return clipped_ + wav_.ClippedSamples(); }

bool Recording::SetInputRate(double rate, std::string& error) {
  // Written as a negation so that NaN, which fails each comparison, is refused too.
  if (!(rate > 0) || rate > 1e6) {
    error = "the device reported an impossible rate";
    return false;
  }
  if (rate == inputRate_) return true;
  // The run before lands whole before the new one begins.
  if (resampler_.IsOpen()) {
    resampled_.clear();
    if (!resampler_.Flush(resampled_, error) || !Write(resampled_.data(), resampled_.size() / kChannels, error))
      return false;
  }
  inputRate_ = rate;
  // A zero file rate means the first input rate decides, rounded to whole hertz, and it stays for
  // the whole file. If the first rate is 44100 and the device moves to 48000, the later audio is
  // resampled to 44100.
  if (fileRate_ == 0) fileRate_ = static_cast<uint32_t>(std::lround(rate));
  if (!started_ && !StartFile(error)) return false;
  if (rate != static_cast<double>(fileRate_) && !resampler_.Open(rate, fileRate_, kChannels, error)) return false;
  return true;
}

bool Recording::StartFile(std::string& error) {
  // Set before the container is created, so a failed start is not tried again by the next
  // SetInputRate.
  started_ = true;
  const int fd = fd_;
  switch (options_.container) {
    case Container::kWav: {
      fd_ = -1;  // the writer owns it now
      const WavWriter::Options wav{.sampleRate = static_cast<double>(fileRate_),
                                   .channels = kChannels,
                                   .riffSizeLimit = options_.riffSizeLimit,
                                   .format = options_.format,
                                   .headerRefreshFrames = RefreshFrames()};
      return wav_.CreateOn(fd, stream_, name_, wav, error);
    }
    case Container::kFlac: {
      SF_INFO info{};
      info.samplerate = static_cast<int>(fileRate_);
      info.channels = kChannels;
      info.format = SF_FORMAT_FLAC | (options_.format == SampleFormat::kInt16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
      SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
      if (file == nullptr) {
        error = "cannot write FLAC to " + name_ + ": " + sf_strerror(nullptr);
        return false;
      }
      // SF_TRUE gave the descriptor to libsndfile, which closes it in sf_close; clearing fd_ keeps
      // Close from closing it a second time.
      fd_ = -1;
      sndfile_ = file;
      return true;
    }
    case Container::kRaw:
      // A raw file has no header to refresh, so its batches are kept to one refresh interval.
      raw_.Start(fd_, true, 0, static_cast<size_t>(RefreshFrames() * kChannels * SampleBytes(options_.format)), name_);
      return true;
  }
  return true;
}

bool Recording::Append(const float* interleaved, uint64_t frames, std::string& error) {
  if (!started_) {
    error = "no rate yet";
    return false;
  }
  // Counts frames at the device's rate, before resampling, while fileFrames_ counts those at the
  // file's rate.
  inputFrames_ += frames;
  if (!resampler_.IsOpen()) return Write(interleaved, frames, error);
  resampled_.clear();
  return resampler_.Process(interleaved, frames, resampled_, error) &&
         Write(resampled_.data(), resampled_.size() / kChannels, error);
}

bool Recording::Write(const float* interleaved, uint64_t frames, std::string& error) {
  // The resampler may give no output for a short input, which is no error.
  if (frames == 0) return true;
  bool ok = true;
  switch (options_.container) {
    case Container::kWav:
      ok = wav_.Append(interleaved, frames, error);
      break;
    case Container::kFlac: {
      const size_t samples = frames * kChannels;
      // The buffer only grows, so once it fits the largest block no more allocation takes place.
      if (ints_.size() < samples) ints_.resize(samples);
      clipped_ += EncodeSamplesAsInts(interleaved, samples, options_.format, ints_.data());
      // libsndfile takes integers at the scale of a 32-bit int.
      const int shift = options_.format == SampleFormat::kInt16 ? 16 : 8;
      // Shifts as unsigned to move the bit pattern: a 16-bit -1 becomes 0xFFFF0000, which is
      // -65536 as an int.
      for (size_t i = 0; i < samples; ++i) ints_[i] = static_cast<int32_t>(static_cast<uint32_t>(ints_[i]) << shift);
      auto* file = static_cast<SNDFILE*>(sndfile_);
      if (sf_writef_int(file, ints_.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
        error = "cannot write " + name_ + ": " + sf_strerror(file);
        ok = false;
      }
      break;
    }
    case Container::kRaw:
      ok = WriteRaw(interleaved, frames, error);
      break;
  }
  // Frames are counted only after a successful write. A failed FLAC write leaves the count where
  // it was, as the other containers' writers are the ones that can be asked for theirs.
  if (ok)
    fileFrames_ += frames;
  else if (options_.container != Container::kFlac)
    RecountAfterFailedWrite();
  return ok;
}

bool Recording::WriteRaw(const float* interleaved, uint64_t frames, std::string& error) {
  const size_t samples = frames * kChannels;
  // A frame is two samples, so 480 frames at two bytes a sample make 1920 bytes.
  const size_t bytes = samples * SampleBytes(options_.format);
  if (encoded_.size() < bytes) encoded_.resize(bytes);
  clipped_ += EncodeSamples(interleaved, samples, options_.format, encoded_.data());
  return raw_.Append(encoded_.data(), bytes, error);
}

void Recording::RecountAfterFailedWrite() {
  // A failed write drops the frames gathered before it too: they are not in the file, so they
  // are not counted either.
  fileFrames_ = options_.container == Container::kRaw ? raw_.End() / (kChannels * SampleBytes(options_.format))
                                                      : wav_.FramesWritten();
}

// Raw output has no header, so being up to date there means that the gathered batch has been
// written out.
bool Recording::UpdateHeader(std::string& error) {
  if (options_.container == Container::kRaw ? raw_.Flush(error) : wav_.UpdateHeader(error)) return true;
  RecountAfterFailedWrite();
  return false;
}

bool Recording::HeaderBehind() const {
  return options_.container == Container::kRaw ? raw_.Gathered() > 0 : wav_.HeaderBehind();
}

// Depends on fileRate_, so it is meaningful only once SetInputRate has settled that; a fraction of
// a frame is dropped.
uint64_t Recording::RefreshFrames() const { return static_cast<uint64_t>(fileRate_ * kHeaderRefreshSeconds); }

bool Recording::Close(std::string& error) {
  // Discard and the destructor may both call Close after the owner did. A repeated call returns
  // true even if the first one failed, so only the first result tells of an error.
  if (closed_) return true;
  closed_ = true;
  bool ok = true;
  // The resampler's tail must reach the writer before the writer is flushed or closed below.
  if (resampler_.IsOpen()) {
    resampled_.clear();
    ok = resampler_.Flush(resampled_, error) && Write(resampled_.data(), resampled_.size() / kChannels, error);
  }
  std::string closeError;
  if (!(options_.container == Container::kRaw ? raw_.Flush(closeError) : wav_.Close(closeError))) {
    RecountAfterFailedWrite();
    // The steps go on after a failure so that everything is released, but the first error is the
    // one reported.
    if (ok) {
      error = closeError;
      ok = false;
    }
  }
  if (sndfile_ != nullptr) {
    if (sf_close(static_cast<SNDFILE*>(sndfile_)) != 0 && ok) {
      error = "cannot finish " + name_;
      ok = false;
    }
    sndfile_ = nullptr;
  }
  if (fd_ >= 0) {
    // fd_ is still held here for raw output, or when no container took it over. A close error
    // before the file was started is not reported, since no audio was written.
    if (::close(fd_) != 0 && ok && started_) {
      error = "cannot finish " + name_ + ": " + std::strerror(errno);
      ok = false;
    }
    fd_ = -1;
  }
  return ok;
}

void Recording::Discard() {
  std::string ignored;
  // Read before Close, which may still write the resampler's tail and raise the count.
  const bool empty = fileFrames_ == 0;
  Close(ignored);
  // createdRegular_ is set only for a named path, so standard output is never removed.
  if (!empty || !createdRegular_) return;
  // Only the file this recording made: never a device or a file put in its place since.
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path fails the regular-file test and
  // stays.
  if (lstat(options_.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_)
    ::unlink(options_.path.c_str());
}
