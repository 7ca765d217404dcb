#include "tools/vad/wav/WavReader.h"

#include <sndfile.h>

#include <cerrno>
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
  struct stat st{};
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

bool ReadWavFile(const std::string& path, WavContents& out, std::string& error) {
  // Opened here first so that a missing or unreadable file gets the system's own reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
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
  out.sampleRate = info.samplerate;
  out.channels = info.channels;
  out.isFloat32 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
  out.isRF64 = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64;
  out.samples.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0.0f);
  const sf_count_t got = out.samples.empty() ? 0 : sf_readf_float(file, out.samples.data(), info.frames);
  sf_close(file);
  if (got < info.frames) out.samples.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
  return true;
}
