#include "tools/vad/wav/WavWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Byte offsets of the fixed header: RIFF, a 28-byte reserve chunk that becomes "ds64", "fmt ",
// "fact" and the "data" chunk's header.
constexpr uint64_t kRiffIdAt = 0, kRiffSizeAt = 4;
constexpr uint64_t kReserveIdAt = 12, kReserveBodyAt = 20;
constexpr uint64_t kFactFramesAt = 80;
constexpr uint64_t kDataSizeAt = 88;
constexpr uint32_t kReserveBodyBytes = 28;  // RIFF size, data size, frame count, table length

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
  if (options.channels == 0 || options.sampleRate <= 0 || options.sampleRate > 0xFFFFFFFFu) {
    error = "unsupported recording format";
    return false;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = SystemError("cannot create", path);
    return false;
  }
  path_ = path;
  options_ = options;
  frames_ = dataBytes_ = 0;
  rf64_ = false;

  const uint32_t rate = static_cast<uint32_t>(options.sampleRate);
  const uint16_t blockAlign = static_cast<uint16_t>(options.channels * sizeof(float));
  unsigned char header[kHeaderBytes] = {};
  std::memcpy(header + 0, "RIFF", 4);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "JUNK", 4);
  PutLE32(header + 16, kReserveBodyBytes);
  std::memcpy(header + 48, "fmt ", 4);
  PutLE32(header + 52, 16);
  PutLE16(header + 56, 3);  // IEEE float
  PutLE16(header + 58, options.channels);
  PutLE32(header + 60, rate);
  PutLE32(header + 64, rate * blockAlign);
  PutLE16(header + 68, blockAlign);
  PutLE16(header + 70, 32);
  std::memcpy(header + 72, "fact", 4);
  PutLE32(header + 76, 4);
  std::memcpy(header + 84, "data", 4);
  PutLE32(header + kRiffSizeAt, kHeaderBytes - 8);
  if (!PutAt(0, header, sizeof header, error)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool WavWriter::Append(const float* interleaved, uint64_t frameCount, std::string& error) {
  if (fd_ < 0) {
    error = "the recording file is not open";
    return false;
  }
  if (frameCount == 0) return true;
  const uint64_t bytes = frameCount * options_.channels * sizeof(float);
  if (!PutAt(kHeaderBytes + dataBytes_, interleaved, bytes, error)) return false;
  dataBytes_ += bytes;
  frames_ += frameCount;
  if (!rf64_ && kHeaderBytes - 8 + dataBytes_ > options_.riffSizeLimit) return SwitchToRF64(error);
  return WriteHeaderSizes(error);
}

bool WavWriter::WriteHeaderSizes(std::string& error) {
  const uint64_t riffSize = kHeaderBytes - 8 + dataBytes_;
  if (rf64_) {
    unsigned char body[24];
    PutLE64(body, riffSize);
    PutLE64(body + 8, dataBytes_);
    PutLE64(body + 16, frames_);
    return PutAt(kReserveBodyAt, body, sizeof body, error);
  }
  unsigned char field[4];
  // Data size first: a reader that sees the new RIFF size then finds the new data size too.
  PutLE32(field, static_cast<uint32_t>(dataBytes_));
  if (!PutAt(kDataSizeAt, field, 4, error)) return false;
  PutLE32(field, static_cast<uint32_t>(frames_));
  if (!PutAt(kFactFramesAt, field, 4, error)) return false;
  PutLE32(field, static_cast<uint32_t>(riffSize));
  return PutAt(kRiffSizeAt, field, 4, error);
}

bool WavWriter::SwitchToRF64(std::string& error) {
  // The reserve chunk's body is filled while it is still named JUNK, then the sizes that RF64
  // takes from it are marked and the chunk and the file are renamed: the file stays readable
  // as one form or the other at every step.
  rf64_ = true;
  if (!WriteHeaderSizes(error)) return false;
  const unsigned char allOnes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (!PutAt(kDataSizeAt, allOnes, 4, error) || !PutAt(kFactFramesAt, allOnes, 4, error) ||
      !PutAt(kRiffSizeAt, allOnes, 4, error) || !PutAt(kReserveIdAt, "ds64", 4, error) ||
      !PutAt(kRiffIdAt, "RF64", 4, error))
    return false;
  return true;
}

bool WavWriter::Close(std::string& error) {
  if (fd_ < 0) return true;
  bool ok = WriteHeaderSizes(error);
  if (::close(fd_) != 0 && ok) {
    error = SystemError("cannot finish", path_);
    ok = false;
  }
  fd_ = -1;
  return ok;
}

bool WavWriter::PutAt(uint64_t offset, const void* bytes, size_t size, std::string& error) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, at, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = SystemError("cannot write", path_);
      return false;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}
