// Fuzzes the audio server host's WAV input: the file reader and the WAV source that plays a
// file into the device one period at a time.
//
// Input: the bytes of a file, handed to the reader through an in-memory file (memfd) opened by
// its /proc path, as the host opens a path. Whatever the bytes, reading must not crash, leak or
// hang; a file that reads must hold whole frames; a stereo file at a device rate must play back
// exactly the samples read, followed by silence; and after every input the process has exactly
// the descriptors it had before.
//
// Running it: with -rss_limit_mb=256 give ASAN_OPTIONS=quarantine_size_mb=32, since the default
// quarantine alone outgrows that limit; -print_funcs=0, since printing a newly covered function
// starts a symbolizer whose pipes the descriptor check would count; -close_fd_mask=2 keeps the
// decoders inside libsndfile from flooding the log (sanitizer reports still show).
#include "tools/vad/sources/BuiltInSources.h"
#include "tools/vad/wav/WavReader.h"
#include "platform/xpc/tests/fd_count.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The host's default period; odd sizes are covered by the file lengths themselves.
constexpr uint32_t kPeriodFrames = 512;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "wav_fuzz: %s\n", what);
  std::abort();
}

// Plays the file through the host's WAV source and compares every period with what was read.
void CheckPlayback(const std::string& path, const WavContents& contents) {
  WavSource source(path);
  std::string error;
  if (!source.Open(contents.sampleRate, kPeriodFrames, error)) Fail("a stereo file at a device rate is refused");
  std::vector<float> period(2 * kPeriodFrames);
  const uint64_t periods = contents.Frames() / kPeriodFrames + 1;
  for (uint64_t p = 0; p < periods; ++p) {
    if (!source.Read(period.data(), kPeriodFrames)) Fail("a WAV source read failed");
    for (uint32_t i = 0; i < 2 * kPeriodFrames; ++i) {
      const uint64_t at = p * 2 * kPeriodFrames + i;
      const float expected = at < contents.samples.size() ? contents.samples[at] : 0.0f;
      // Compared as bits: a NaN in the file must come out as the same NaN.
      if (std::memcmp(&period[i], &expected, sizeof(float)) != 0) Fail("played samples differ from the file");
    }
  }
  if (source.FramesPlayed() != contents.Frames()) Fail("the source plays another frame count");
  if (!source.Finished()) Fail("the source does not finish after its last frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = CountOpenDescriptors();
  const int fd = memfd_create("wav_fuzz", MFD_CLOEXEC);
  if (fd < 0) Fail("cannot make an in-memory file");
  for (size_t written = 0; written < size;) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) Fail("cannot fill the in-memory file");
    written += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  WavContents contents;
  std::string error;
  if (ReadWavFile(path, contents, error)) {
    if (contents.channels <= 0) Fail("a file without channels reads");
    if (contents.samples.size() % static_cast<size_t>(contents.channels) != 0) Fail("a partial frame was read");
    if (contents.channels == 2 && (contents.sampleRate == 44100.0 || contents.sampleRate == 48000.0))
      CheckPlayback(path, contents);
  } else if (error.empty()) {
    Fail("a refused file has no message");
  }
  close(fd);
  if (CountOpenDescriptors() != baseline) {
    std::fprintf(stderr, "  open: %s\n", ListOpenDescriptors().c_str());
    Fail("descriptors leaked or closed twice");
  }
  return 0;
}
