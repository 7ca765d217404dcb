#include "tools/vad/wav/WavReader.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool ReadWavFile(const std::string& path, WavContents& out, std::string& error) {
  // Opened here first so that a missing or unreadable file gets the system's own reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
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
