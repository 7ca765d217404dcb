#include "tools/vad/wav/WavWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Byte offsets of the fixed start: RIFF, then a 28-byte reserve chunk that becomes "ds64".
// The format chunk, the float's "fact" chunk and the "data" chunk's header follow.
constexpr uint64_t kRiffIdAt = 0, kRiffSizeAt = 4;
constexpr uint64_t kReserveIdAt = 12, kReserveBodyAt = 20;
constexpr uint32_t kReserveBodyBytes = 28;  // RIFF size, data size, frame count, table length
constexpr uint32_t kFmtAt = 48;
constexpr uint16_t kTagPCM = 1, kTagFloat = 3;
// The data length of a stream, whose end is not known when the header goes out: the value that
// sox writes to a pipe and reads as "to the end of the stream". All ones would be the other
// habit, but sox takes that as a real length and warns when the stream ends short of it.
constexpr uint32_t kStreamDataLength = 0x7FFFF000u;

void PutLE16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}
void PutLE32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void PutLE64(unsigned char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::string SystemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

WavWriter::~WavWriter() {
  if (fd_ >= 0) {
    std::string ignored;
    Close(ignored);
  }
}

bool WavWriter::Create(const std::string& path, const Options& options, std::string& error) {
  if (fd_ >= 0) {
    error = "the recording file is already open";
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = SystemError("cannot create", path);
    return false;
  }
  return CreateOn(fd, false, path, options, error);
}

bool WavWriter::CreateOn(int fd, bool stream, const std::string& name, const Options& options, std::string& error) {
  if (fd_ >= 0) {
    ::close(fd);
    error = "the recording file is already open";
    return false;
  }
  if (options.channels == 0 || options.sampleRate <= 0 || options.sampleRate > 0xFFFFFFFFu) {
    ::close(fd);
    error = "unsupported recording format";
    return false;
  }
  fd_ = fd;
  stream_ = stream;
  path_ = name;
  options_ = options;
  frames_ = dataBytes_ = framesAtLastUpdate_ = clipped_ = 0;
  rf64_ = false;

  const bool isFloat = options.format == SampleFormat::kFloat32;
  const uint16_t sampleBytes = SampleBytes(options.format);
  const uint32_t rate = static_cast<uint32_t>(options.sampleRate);
  const uint16_t blockAlign = static_cast<uint16_t>(options.channels * sampleBytes);
  const uint32_t fmtBytes = isFloat ? 18 : 16;
  factFramesAt_ = isFloat ? kFmtAt + 8 + fmtBytes + 8 : 0;
  dataSizeAt_ = kFmtAt + 8 + fmtBytes + (isFloat ? 12 : 0) + 4;
  headerBytes_ = dataSizeAt_ + 4;

  unsigned char* header = header_;
  std::memset(header_, 0, sizeof header_);
  std::memcpy(header + kRiffIdAt, "RIFF", 4);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + kReserveIdAt, "JUNK", 4);
  PutLE32(header + 16, kReserveBodyBytes);
  unsigned char* fmt = header + kFmtAt;
  std::memcpy(fmt, "fmt ", 4);
  PutLE32(fmt + 4, fmtBytes);
  PutLE16(fmt + 8, isFloat ? kTagFloat : kTagPCM);
  PutLE16(fmt + 10, options.channels);
  PutLE32(fmt + 12, rate);
  PutLE32(fmt + 16, rate * blockAlign);
  PutLE16(fmt + 20, blockAlign);
  PutLE16(fmt + 22, static_cast<uint16_t>(8 * sampleBytes));
  // The float form's cbSize (0) is already in place.
  if (isFloat) {
    std::memcpy(header + factFramesAt_ - 8, "fact", 4);
    PutLE32(header + factFramesAt_ - 4, 4);
  }
  std::memcpy(header + dataSizeAt_ - 4, "data", 4);
  if (stream) {
    PutLE32(header + kRiffSizeAt, kStreamDataLength + headerBytes_ - 8);
    PutLE32(header + dataSizeAt_, kStreamDataLength);
    // A float stream's fact count stays 0, unknown.
  } else {
    PutLE32(header + kRiffSizeAt, headerBytes_ - 8);
  }
  if (!PutAt(0, header, headerBytes_, error)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // On a file every header refresh writes what is gathered; a stream has no refresh, so its
  // batches are kept to one refresh interval for the reader at the other end.
  size_t batchBound = kWriteBatchBytes;
  if (stream)
    batchBound = static_cast<size_t>(std::min<uint64_t>(options.headerRefreshFrames * blockAlign, kWriteBatchBytes));
  batch_.Start(fd_, stream, headerBytes_, batchBound, path_);
  return true;
}

bool WavWriter::Append(const float* interleaved, uint64_t frameCount, std::string& error) {
  if (fd_ < 0) {
    error = "the recording file is not open";
    return false;
  }
  if (frameCount == 0) return true;
  const uint64_t samples = frameCount * options_.channels;
  const uint64_t bytes = samples * SampleBytes(options_.format);
  const void* out = interleaved;
  if (options_.format != SampleFormat::kFloat32) {
    if (encoded_.size() < bytes) encoded_.resize(bytes);
    clipped_ += EncodeSamples(interleaved, samples, options_.format, encoded_.data());
    out = encoded_.data();
  }
  if (!batch_.Append(out, bytes, error)) return DropUnwritten();
  dataBytes_ += bytes;
  frames_ += frameCount;
  if (stream_) return true;
  if (!rf64_ && headerBytes_ - 8 + dataBytes_ > options_.riffSizeLimit) return SwitchToRF64(error);
  if (frames_ - framesAtLastUpdate_ < options_.headerRefreshFrames) return true;
  return WriteHeaderSizes(error);
}

bool WavWriter::UpdateHeader(std::string& error) {
  if (fd_ < 0) return true;
  if (stream_) return batch_.Flush(error) || DropUnwritten();
  if (frames_ == framesAtLastUpdate_) return true;
  return WriteHeaderSizes(error);
}

bool WavWriter::DropUnwritten() {
  // What a failed write was carrying is not in the file, so it is not counted either.
  dataBytes_ = batch_.End() - headerBytes_;
  frames_ = dataBytes_ / (static_cast<uint64_t>(options_.channels) * SampleBytes(options_.format));
  return false;
}

bool WavWriter::WriteHeaderSizes(std::string& error) {
  // The sizes count only samples that are on disk already.
  if (!batch_.Flush(error)) return DropUnwritten();
  framesAtLastUpdate_ = frames_;
  const uint64_t riffSize = headerBytes_ - 8 + dataBytes_;
  if (rf64_) {
    unsigned char body[24];
    PutLE64(body, riffSize);
    PutLE64(body + 8, dataBytes_);
    PutLE64(body + 16, frames_);
    return PutAt(kReserveBodyAt, body, sizeof body, error);
  }
  // One write of the header's sizes (and the unchanged bytes between them), all within the
  // file's first page: a kill stops a write between pages at most, so a killed writer leaves
  // the three fields of one update or of the one before, never a mix.
  PutLE32(header_ + dataSizeAt_, static_cast<uint32_t>(dataBytes_));
  if (factFramesAt_ != 0) PutLE32(header_ + factFramesAt_, static_cast<uint32_t>(frames_));
  PutLE32(header_ + kRiffSizeAt, static_cast<uint32_t>(riffSize));
  return PutAt(kRiffSizeAt, header_ + kRiffSizeAt, headerBytes_ - kRiffSizeAt, error);
}

bool WavWriter::SwitchToRF64(std::string& error) {
  // The reserve chunk's body is filled while it is still named JUNK, then the sizes that RF64
  // takes from it are marked and the chunk and the file are renamed: the file stays readable
  // as one form or the other at every step.
  rf64_ = true;
  if (!WriteHeaderSizes(error)) return false;
  const unsigned char allOnes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The header's copy follows, although only the ds64 body is written from here on.
  std::memcpy(header_ + dataSizeAt_, allOnes, 4);
  if (factFramesAt_ != 0) std::memcpy(header_ + factFramesAt_, allOnes, 4);
  std::memcpy(header_ + kRiffSizeAt, allOnes, 4);
  std::memcpy(header_ + kReserveIdAt, "ds64", 4);
  std::memcpy(header_ + kRiffIdAt, "RF64", 4);
  if (!PutAt(dataSizeAt_, allOnes, 4, error) || (factFramesAt_ != 0 && !PutAt(factFramesAt_, allOnes, 4, error)) ||
      !PutAt(kRiffSizeAt, allOnes, 4, error) || !PutAt(kReserveIdAt, "ds64", 4, error) ||
      !PutAt(kRiffIdAt, "RF64", 4, error))
    return false;
  return true;
}

bool WavWriter::Close(std::string& error) {
  if (fd_ < 0) return true;
  bool ok = stream_ ? (batch_.Flush(error) || DropUnwritten()) : WriteHeaderSizes(error);
  if (::close(fd_) != 0 && ok) {
    error = SystemError("cannot finish", path_);
    ok = false;
  }
  fd_ = -1;
  return ok;
}

bool WavWriter::PutAt(uint64_t offset, const void* bytes, size_t size, std::string& error) {
  return WriteAllTo(fd_, stream_, offset, bytes, size, path_, error);
}
