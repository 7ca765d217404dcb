#include "tools/vad/host/testdata/ChildProbe.h"
#include "tools/vad/wav/WavReader.h"
#include "tools/vad/wav/WavWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

::testing::AssertionResult HoldsExactly(const std::string& path, const std::vector<float>& expected,
                                        double rate, bool rf64) {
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
