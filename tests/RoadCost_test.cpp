// What the host and the recorder cost while the road runs, and what a killed recording keeps:
// the host streams an hour-long WAV in the memory of its tone, the recorder writes its samples
// in batches (a few writes a refresh interval, not one a buffer) and wakes its main thread a few
// times a second (not per buffer, not per poll), and a recorder killed at any moment leaves a
// header that lacks at most the refresh interval.
#include "tests/CaptureRoad.h"

#include "tools/vad/control/ControlClient.h"
#include "tools/vad/control/ControlProtocol.h"
#include "tools/vad/record/Recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

constexpr double kRate = 44100;    // the fixture's device and recording rate
constexpr uint64_t kPeriod = 512;  // the host's default period

// A field of /proc/PID/status or /proc/PID/io ("VmHWM:", "syscw:"), as its number.
uint64_t ProcField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size(), name) == 0) return std::stoull(line.substr(name.size()));
  ADD_FAILURE() << "no " << name << " in " << file;
  return 0;
}

// The frames a WAV being written holds on disk, and the frames its header claims.
struct FileFrames {
  uint64_t onDisk = 0, inHeader = 0;
};
FileFrames FramesOf(const std::string& path) {
  FileFrames frames;
  std::ifstream in(path, std::ios::binary);
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  const size_t data = head.find("data");
  struct stat st {};
  if (data == std::string::npos || stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << path << " has no data chunk";
    return frames;
  }
  uint32_t claimed = 0;
  std::memcpy(&claimed, head.data() + data + 4, 4);
  frames.onDisk = (static_cast<uint64_t>(st.st_size) - (data + 8)) / 8;  // stereo float
  frames.inHeader = claimed / 8;
  return frames;
}

uint64_t FramesSent() {
  ControlClient client;
  std::string error;
  xpc_object_t status = client.Call(ControlClient::Request(kControlOpStatus), 5000, error);
  if (status == nullptr) return 0;
  const uint64_t frames = xpc_dictionary_get_uint64(status, kControlKeyFrames);
  xpc_release(status);
  return frames;
}

// A 16-bit stereo WAV of `seconds` of silence whose samples are a hole in the file: an hour
// costs no disk, and reading it costs the host what any hour-long file would.
void WriteSparseWav(const std::string& path, double seconds) {
  const uint32_t dataBytes = static_cast<uint32_t>(seconds * kRate) * 4;
  unsigned char header[44] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   2,   0};
  auto put32 = [&](size_t at, uint32_t value) { std::memcpy(header + at, &value, 4); };
  put32(4, 36 + dataBytes);
  put32(24, static_cast<uint32_t>(kRate));
  put32(28, static_cast<uint32_t>(kRate) * 4);
  header[32] = 4;   // block align
  header[34] = 16;  // bits
  std::memcpy(header + 36, "data", 4);
  put32(40, dataBytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sizeof header + dataBytes)), 0);
  ::close(fd);
}

}  // namespace

TEST_F(CaptureRoad, AnHourLongWavCostsTheHostAFewMiBMoreThanTheTone) {
  // The whole hour in memory would be 1.2 GiB of float samples.
  constexpr uint64_t kFewMiB = 4;
  WriteSparseWav(Path("hour.wav"), 3600);
  StartHelper();
  const struct {
    const char* what;
    std::vector<std::string> options;
  } sources[] = {{"tone", {"--source", "tone"}}, {"one-hour WAV", {"--wav", Path("hour.wav")}}};
  uint64_t peakKiB[2] = {};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(sources[i].what);
    ChildProcess* server = StartAudioServer(sources[i].options);
    // Two seconds of audio played: the WAV source has read its file for a while by then.
    ASSERT_TRUE(WaitUntil([] { return FramesSent() >= 2 * kRate; }));
    peakKiB[i] = ProcField("/proc/" + std::to_string(server->Pid()) + "/status", "VmHWM:");
    server->Stop();
  }
  std::cout << "[ measured ] host's peak resident memory: tone " << peakKiB[0] << " KiB, one-hour WAV " << peakKiB[1]
            << " KiB\n";
  EXPECT_LE(peakKiB[1], peakKiB[0] + kFewMiB * 1024);
}

TEST_F(CaptureRoad, TheRecorderWritesInBatchesWakesRarelyAndAKillLosesAtMostTheRefreshInterval) {
  StartHelper();
  ChildProcess* recorder = StartRecorder(Path("capture.wav"));
  StartAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > kRate; }));
  const std::string proc = "/proc/" + std::to_string(recorder->Pid());
  const uint64_t writesBefore = ProcField(proc + "/io", "syscw:");
  const uint64_t wakesBefore =
      ProcField(proc + "/task/" + std::to_string(recorder->Pid()) + "/status", "voluntary_ctxt_switches:");
  const uint64_t framesBefore = FramesOf(Path("capture.wav")).onDisk;
  std::this_thread::sleep_for(4s);
  const uint64_t writes = ProcField(proc + "/io", "syscw:") - writesBefore;
  const uint64_t wakes =
      ProcField(proc + "/task/" + std::to_string(recorder->Pid()) + "/status", "voluntary_ctxt_switches:") -
      wakesBefore;
  const FileFrames atKill = FramesOf(Path("capture.wav"));
  recorder->Signal(SIGKILL);
  recorder->Wait(10s);

  const double buffers = static_cast<double>(atKill.onDisk - framesBefore) / kPeriod;
  const double audioSeconds = static_cast<double>(atKill.onDisk - framesBefore) / kRate;
  ASSERT_GT(buffers, 100);
  std::cout << "[ measured ] recorder: " << writes / buffers << " writes per buffer, main thread woken "
            << wakes / audioSeconds << " times per audio second\n";
  // In each kHeaderRefreshSeconds of audio (21.5 buffers here): a full batch, the rest before
  // the header, and the header; a status line a second comes on top. Measured 0.16 writes a
  // buffer (1 when every buffer was written, 4 before that).
  EXPECT_LE(writes / buffers, 0.25);
  // The status line once a second and a look for a pause a few times a second (20 a second
  // when the main loop polled).
  EXPECT_LE(wakes / audioSeconds, 10.0);

  // The killed recording is readable, whole cycles, and short of what it wrote by at most the
  // refresh interval (and the buffer being written when the kill came).
  const FileFrames after = FramesOf(Path("capture.wav"));
  WavContents wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(Path("capture.wav"), wav, error)) << error;
  EXPECT_EQ(wav.Frames(), after.inHeader);
  EXPECT_EQ(wav.Frames() % kPeriod, 0u);
  EXPECT_LE(after.onDisk - after.inHeader, static_cast<uint64_t>(kHeaderRefreshSeconds * kRate) + kPeriod);
}

TEST_F(CaptureRoad, ARecorderKilledInAPauseLosesNothing) {
  StartHelper();
  ChildProcess* recorder = StartRecorder(Path("capture.wav"));
  ChildProcess* server = StartAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > kRate; }));
  server->Stop();
  // The main loop brings the header up to date kHeaderRefreshSeconds into the pause.
  std::this_thread::sleep_for(std::chrono::duration<double>(4 * kHeaderRefreshSeconds));
  recorder->Signal(SIGKILL);
  recorder->Wait(10s);
  const FileFrames after = FramesOf(Path("capture.wav"));
  EXPECT_GT(after.onDisk, 0u);
  EXPECT_EQ(after.inHeader, after.onDisk);
}
