#include "tools/vad/host/testdata/ChildProbe.h"
#include "tools/vad/wav/WavReader.h"
#include "tools/vad/wav/WavWriter.h"
#include "tools/vad/wav/testdata/WriteCalls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class WavWriterTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/vad-wav-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Frames whose every sample is distinct, so that a lost, doubled or shifted frame shows.
std::vector<float> Ramp(uint64_t firstFrame, uint64_t frames) {
  std::vector<float> out(frames * 2);
  for (uint64_t i = 0; i < frames; ++i) {
    out[2 * i] = std::sin(static_cast<float>(firstFrame + i) * 0.01f);
    out[2 * i + 1] = -static_cast<float>(firstFrame + i) / 100000.0f;
  }
  return out;
}

::testing::AssertionResult HoldsExactly(const std::string& path, const std::vector<float>& expected, double rate,
                                        bool rf64) {
  WavContents wav;
  std::string error;
  if (!ReadWavFile(path, wav, error)) return ::testing::AssertionFailure() << error;
  if (wav.sampleRate != rate || wav.channels != 2 || !wav.isFloat32)
    return ::testing::AssertionFailure() << "format " << wav.sampleRate << " Hz, " << wav.channels << " ch";
  if (wav.isRF64 != rf64) return ::testing::AssertionFailure() << "RF64 is " << wav.isRF64;
  if (wav.samples.size() != expected.size())
    return ::testing::AssertionFailure() << wav.samples.size() << " samples, expected " << expected.size();
  if (!expected.empty() && std::memcmp(wav.samples.data(), expected.data(), expected.size() * sizeof(float)) != 0)
    return ::testing::AssertionFailure() << "samples differ";
  return ::testing::AssertionSuccess();
}

TEST_F(WavWriterTest, HeaderIsCurrentAfterEveryAppendWithoutClose) {
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Create(Path("a.wav"), {.sampleRate = 44100.0}, error)) << error;
  std::vector<float> all;
  EXPECT_TRUE(HoldsExactly(Path("a.wav"), all, 44100.0, false));
  for (uint64_t chunk : {512u, 1u, 333u, 4096u}) {
    const auto frames = Ramp(all.size() / 2, chunk);
    ASSERT_TRUE(writer.Append(frames.data(), chunk, error)) << error;
    all.insert(all.end(), frames.begin(), frames.end());
    // Read while the writer still holds the file open, as a reader would after a SIGKILL.
    EXPECT_TRUE(HoldsExactly(Path("a.wav"), all, 44100.0, false)) << "after " << all.size() / 2 << " frames";
  }
  EXPECT_EQ(writer.FramesWritten(), all.size() / 2);
  ASSERT_TRUE(writer.Close(error)) << error;
  EXPECT_TRUE(HoldsExactly(Path("a.wav"), all, 44100.0, false));
}

// A second of 32-frame buffers (1,500 of them at 48 kHz) costs a few writes, not one each: the
// samples wait in memory until the batch fills or the header is brought up to date, and the
// header only ever counts samples that are on disk.
TEST_F(WavWriterTest, SmallAppendsAreGatheredAndEveryRefreshPutsThemOnDisk) {
  constexpr uint64_t kBuffer = 32, kBuffers = 1500, kRefresh = 12000;
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Create(Path("small.wav"), {.sampleRate = 48000.0, .headerRefreshFrames = kRefresh}, error))
      << error;
  const uint64_t header = writer.HeaderBytes();
  const auto all = Ramp(0, kBuffer * kBuffers);
  const uint64_t writesBefore = WriteCalls();
  uint64_t growths = 0, onDiskBefore = 0;  // appends after which the file had grown
  for (uint64_t i = 0; i < kBuffers; ++i) {
    ASSERT_TRUE(writer.Append(all.data() + 2 * kBuffer * i, kBuffer, error)) << error;
    const uint64_t appended = kBuffer * (i + 1);
    const uint64_t onDisk = (std::filesystem::file_size(Path("small.wav")) - header) / 8;
    growths += onDisk != onDiskBefore;
    onDiskBefore = onDisk;
    ASSERT_LE(onDisk, appended);
    ASSERT_LT(appended - onDisk, kRefresh) << "after " << appended << " frames";
    ASSERT_EQ(writer.HeaderBehind(), appended % kRefresh != 0) << "after " << appended << " frames";
  }
  const uint64_t writes = WriteCalls() - writesBefore;
  const uint64_t bytes = kBuffer * kBuffers * 8, refreshes = kBuffer * kBuffers / kRefresh;
  // Full batches, plus a short one and the header's write at each refresh.
  EXPECT_LE(growths, bytes / kWriteBatchBytes + refreshes);
  EXPECT_LE(writes, bytes / kWriteBatchBytes + 2 * refreshes + kRuntimeWrites)
      << writes << " writes for " << kBuffers << " appends";
  EXPECT_EQ(writer.FramesWritten(), kBuffer * kBuffers);

  // A pause's refresh and Close each leave every frame on disk and counted.
  const auto more = Ramp(kBuffer * kBuffers, 100);
  ASSERT_TRUE(writer.Append(more.data(), 100, error)) << error;
  std::vector<float> expected = all;
  expected.insert(expected.end(), more.begin(), more.end());
  ASSERT_TRUE(writer.HeaderBehind());
  ASSERT_TRUE(writer.UpdateHeader(error)) << error;
  EXPECT_FALSE(writer.HeaderBehind());
  EXPECT_TRUE(HoldsExactly(Path("small.wav"), expected, 48000.0, false));
  ASSERT_TRUE(writer.Append(more.data(), 7, error)) << error;
  expected.insert(expected.end(), more.begin(), more.begin() + 14);
  ASSERT_TRUE(writer.Close(error)) << error;
  EXPECT_TRUE(HoldsExactly(Path("small.wav"), expected, 48000.0, false));
  EXPECT_EQ(std::filesystem::file_size(Path("small.wav")), header + expected.size() * sizeof(float));
}

// A reader at the other end of a pipe gets the samples at least once a refresh interval, and
// all of them at UpdateHeader (a pause) and at Close.
TEST_F(WavWriterTest, AStreamsReaderLagsByNoMoreThanTheRefreshInterval) {
  constexpr uint64_t kRefresh = 1000;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(
      writer.CreateOn(pipeFds[1], true, "the pipe", {.sampleRate = 48000.0, .headerRefreshFrames = kRefresh}, error))
      << error;
  std::string received;
  auto drain = [&] {
    char piece[65536];
    ssize_t n;
    while ((n = read(pipeFds[0], piece, sizeof piece)) > 0) received.append(piece, static_cast<size_t>(n));
  };
  auto framesReceived = [&] { return (received.size() - writer.HeaderBytes()) / 8; };
  drain();
  ASSERT_EQ(received.size(), writer.HeaderBytes());
  const auto all = Ramp(0, 32 * 200);
  for (uint64_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(writer.Append(all.data() + 2 * 32 * i, 32, error)) << error;
    drain();
    ASSERT_LE(32 * (i + 1) - framesReceived(), kRefresh) << "after " << 32 * (i + 1) << " frames";
  }
  EXPECT_TRUE(writer.HeaderBehind());
  ASSERT_TRUE(writer.UpdateHeader(error)) << error;
  EXPECT_FALSE(writer.HeaderBehind());
  drain();
  ASSERT_EQ(framesReceived(), 32u * 200);
  ASSERT_TRUE(writer.Append(all.data(), 5, error)) << error;
  ASSERT_TRUE(writer.Close(error)) << error;
  drain();
  close(pipeFds[0]);
  ASSERT_EQ(framesReceived(), 32u * 200 + 5);
  std::vector<float> expected = all;
  expected.insert(expected.end(), all.begin(), all.begin() + 10);
  EXPECT_EQ(std::memcmp(received.data() + writer.HeaderBytes(), expected.data(), expected.size() * sizeof(float)), 0);
}

// A write that fails is reported by the call that made it, and what it carried is no longer
// counted: here the file is swapped for /dev/full once the header is out.
TEST_F(WavWriterTest, AFailedBatchWriteIsReportedByTheCallThatWrites) {
  enum class Trigger { kUpdateHeader, kFullBatch, kClose };
  const struct {
    const char* name;
    bool stream;
    Trigger trigger;
  } cases[] = {
      {"file, refresh", false, Trigger::kUpdateHeader}, {"file, full batch", false, Trigger::kFullBatch},
      {"file, close", false, Trigger::kClose},          {"stream, refresh", true, Trigger::kUpdateHeader},
      {"stream, close", true, Trigger::kClose},
  };
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto big = Ramp(0, kWriteBatchBytes / 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open(Path("full.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.CreateOn(fd, c.stream, "x.wav", {.sampleRate = 48000.0, .headerRefreshFrames = 100000}, error))
        << error;
    ASSERT_EQ(dup2(full, fd), fd);
    ASSERT_TRUE(writer.Append(big.data(), 32, error)) << "gathered, not written yet: " << error;
    bool ok = true;
    switch (c.trigger) {
      case Trigger::kUpdateHeader:
        ok = writer.UpdateHeader(error);
        break;
      case Trigger::kFullBatch:
        ok = writer.Append(big.data(), kWriteBatchBytes / 8 - 16, error);
        break;
      case Trigger::kClose:
        ok = writer.Close(error);
        break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cannot write x.wav: No space left on device");
    EXPECT_EQ(writer.FramesWritten(), 0u);
    writer.Close(error);
  }
  close(full);
}

TEST_F(WavWriterTest, SwitchesToRF64PastTheSizeLimitAndStaysReadable) {
  // A limit of a few periods stands in for the 4 GiB of a real recording.
  const uint64_t limit = 94 - 8 + 3 * 512 * 8;  // the float header is 94 bytes
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Create(Path("big.wav"), {.sampleRate = 48000.0, .riffSizeLimit = limit}, error)) << error;
  std::vector<float> all;
  for (int period = 0; period < 6; ++period) {
    const auto frames = Ramp(all.size() / 2, 512);
    ASSERT_TRUE(writer.Append(frames.data(), 512, error)) << error;
    all.insert(all.end(), frames.begin(), frames.end());
    const bool pastLimit = period >= 3;
    EXPECT_EQ(writer.IsRF64(), pastLimit) << "period " << period;
    EXPECT_TRUE(HoldsExactly(Path("big.wav"), all, 48000.0, pastLimit)) << "period " << period;
  }
  ASSERT_TRUE(writer.Close(error)) << error;
  EXPECT_TRUE(HoldsExactly(Path("big.wav"), all, 48000.0, true));
  EXPECT_EQ(std::filesystem::file_size(Path("big.wav")), writer.HeaderBytes() + all.size() * sizeof(float));
}

TEST_F(WavWriterTest, RefusesWhatItCannotCreateOrWrite) {
  WavWriter writer;
  std::string error;
  EXPECT_FALSE(writer.Create(Path("missing/dir/x.wav"), {}, error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_FALSE(writer.IsOpen());
  const float frame[2] = {0, 0};
  EXPECT_FALSE(writer.Append(frame, 1, error));
}

TEST(WavReaderTest, ReportsMissingAndNonWavFiles) {
  WavContents wav;
  std::string error;
  EXPECT_FALSE(ReadWavFile("/nonexistent/vad.wav", wav, error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;

  // A header chunk whose size runs far past the end once made the decoder spin for minutes.
  static const char kHeader[] =
      "RIFF\x70\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x22\x56\0\0\x01\0\x08\0"
      "LIST\x10\xff\xff\xff";
  std::string hostile(kHeader, sizeof kHeader - 1);
  hostile += std::string(16, '\xff') + "data" + std::string(4, '\0');
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"text", "this is no sound file at all", "no RIFF or RF64 WAVE header"},
      {"oversize chunk", hostile, "chunk runs past the end"},
      {"no data", std::string("RIFF\x04\0\0\0WAVE", 12), "no data chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/vad-notwav-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(fd);
    EXPECT_FALSE(ReadWavFile(path, wav, error));
    EXPECT_NE(error.find("not a readable WAV"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    unlink(path);
  }
}

// What is no regular file is refused at once with its message; a FIFO with no writer once
// held the reader forever, so each case runs in a child with a deadline.
TEST_F(WavWriterTest, RefusesWhatIsNoRegularFileAtOnce) {
  ASSERT_EQ(mkfifo(Path("fifo.wav").c_str(), 0644), 0);
  std::filesystem::create_directory(Path("folder.wav"));
  for (const std::string& path : {Path("fifo.wav"), Path("folder.wav"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const ChildOutcome outcome = RunInChild(
        [&] {
          WavContents wav;
          std::string error;
          return ReadWavFile(path, wav, error) ? std::string("read") : error;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(outcome.finished) << "hung or died";
    EXPECT_EQ(outcome.report, "cannot open " + path + ": not a regular file (a folder, FIFO, socket or device)");
  }
}

// A stream gives the file's frames in whatever pieces it is asked for, and nothing after them.
TEST_F(WavWriterTest, StreamReadsInPiecesWhatTheWholeReadGives) {
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Create(Path("s.wav"), {.sampleRate = 48000.0}, error)) << error;
  const auto frames = Ramp(0, 1000);
  ASSERT_TRUE(writer.Append(frames.data(), 1000, error)) << error;
  ASSERT_TRUE(writer.Close(error)) << error;

  WavStream stream;
  ASSERT_TRUE(stream.Open(Path("s.wav"), error)) << error;
  EXPECT_EQ(stream.Channels(), 2);
  EXPECT_EQ(stream.SampleRate(), 48000.0);
  std::vector<float> read, piece(2 * 333);
  while (const uint64_t got = stream.Read(piece.data(), 333))
    read.insert(read.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(2 * got));
  EXPECT_EQ(read, frames);
  EXPECT_EQ(stream.Read(piece.data(), 333), 0u);
  EXPECT_FALSE(stream.Open(Path("s.wav"), error));
}

}  // namespace
