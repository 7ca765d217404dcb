#include "tools/vad/wav/WavReader.h"

#include "lib/core/LFileUntrusted.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Checks the RIFF (or RF64) WAVE container before the decoder sees it: only WAV files are
// sources, and every chunk ahead of the data must end inside the file. libsndfile spins for
// minutes on a header chunk whose size runs far past the end, so such a file is refused here.
bool CheckContainer(int fd, const std::string& path, std::string& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char header[12];
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      (std::memcmp(header, "RIFF", 4) != 0 && std::memcmp(header, "RF64", 4) != 0) ||
      std::memcmp(header + 8, "WAVE", 4) != 0) {
    error = path + " is not a readable WAV file: no RIFF or RF64 WAVE header";
    return false;
  }
  uint64_t offset = sizeof header;
  constexpr int kMaxChunksBeforeData = 256;
  for (int i = 0; i < kMaxChunksBeforeData && offset + 8 <= size; ++i) {
    unsigned char chunk[8];
    if (pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof chunk)) break;
    if (std::memcmp(chunk, "data", 4) == 0) return true;
    const uint64_t length = LittleEndian32(chunk + 4);
    const uint64_t end = offset + 8 + length + (length & 1);
    if (end > size + (length & 1)) {
      error = path + " is not a readable WAV file: its \"" + std::string(reinterpret_cast<char*>(chunk), 4) +
              "\" chunk runs past the end of the file";
      return false;
    }
    offset = end;
  }
  error = path + " is not a readable WAV file: no data chunk";
  return false;
}

}  // namespace

WavStream::~WavStream() {
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
}

bool WavStream::Open(const std::string& path, std::string& error) {
  if (file_ != nullptr) {
    error = "a WAV stream is opened once";
    return false;
  }
  // Opened here first, without blocking and only as a regular file, so that a FIFO cannot hold
  // the reader and a missing or unreadable file gets the system's own reason. Links are
  // followed: the path is the user's own choice.
  LUntrustedFileError why = LUntrustedFileError::None;
  const int fd = LOpenUntrustedFile(AT_FDCWD, path.c_str(), &why, {.bFollowLinks = true});
  if (fd < 0) {
    const int code = errno;
    if (why == LUntrustedFileError::NotRegular) {
      error = "cannot open " + path + ": not a regular file (a folder, FIFO, socket or device)";
    } else {
      error = "cannot open " + path + ": " + std::strerror(code);
    }
    return false;
  }
  if (!CheckContainer(fd, path, error)) {
    ::close(fd);
    return false;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (file == nullptr) {
    error = path + " is not a readable WAV file: " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels <= 0 || info.frames < 0) {
    sf_close(file);
    error = path + " is not a readable WAV file: no channels";
    return false;
  }
  file_ = file;
  sampleRate_ = info.samplerate;
  channels_ = info.channels;
  isFloat32_ = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
  isRF64_ = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64;
  framesClaimed_ = static_cast<uint64_t>(info.frames);
  return true;
}

uint64_t WavStream::Read(float* interleaved, uint64_t frames) {
  if (file_ == nullptr || frames == 0) return 0;
  const sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(file_), interleaved, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<uint64_t>(got) : 0;
}

bool ReadWavFile(const std::string& path, WavContents& out, std::string& error) {
  WavStream stream;
  if (!stream.Open(path, error)) return false;
  out.sampleRate = stream.SampleRate();
  out.channels = stream.Channels();
  out.isFloat32 = stream.IsFloat32();
  out.isRF64 = stream.IsRF64();
  out.samples.clear();
  const size_t channels = static_cast<size_t>(stream.Channels());
  // The header's frame count is only a hint for the first reservation: the data grows with
  // what is read, so a header that claims more than the file holds costs nothing.
  const uint64_t claimed = stream.FramesClaimed();
  out.samples.reserve(claimed > kWavMaxReserveSamples / channels ? kWavMaxReserveSamples
                                                                 : static_cast<size_t>(claimed) * channels);
  const uint64_t pieceFrames = std::max<uint64_t>(1, kWavReadPieceSamples / channels);
  std::vector<float> piece(static_cast<size_t>(pieceFrames) * channels);
  for (;;) {
    const uint64_t got = stream.Read(piece.data(), pieceFrames);
    if (got == 0) break;
    out.samples.insert(out.samples.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got * channels));
  }
  return true;
}
