// What the recorder writes, read back through libsndfile sample by sample, and the resampled
// road measured by its tone.
#include "tools/vad/record/Recording.h"
#include "tools/vad/wav/testdata/WriteCalls.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

class RecordingTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/vad-recording-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

std::vector<float> Tone(double hz, double rate, uint64_t first, uint64_t frames, float amplitude = 0.5f) {
  std::vector<float> out(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const float v =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(first + i) / rate));
    out[2 * i] = v;
    out[2 * i + 1] = -v;
  }
  return out;
}

struct Read {
  int rate = 0, format = 0;
  std::vector<float> samples;
};

Read ReadBack(const std::string& path, int rawFormat = 0, int rawRate = 0) {
  SF_INFO info{};
  if (rawFormat != 0) {
    info.format = SF_FORMAT_RAW | rawFormat | SF_ENDIAN_LITTLE;
    info.channels = 2;
    info.samplerate = rawRate;
  }
  Read read;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return read;
  // Integers as they are stored, so that each sample can be compared exactly.
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT) sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
  read.rate = info.samplerate;
  read.format = info.format;
  read.samples.resize(static_cast<size_t>(info.frames) * 2);
  read.samples.resize(static_cast<size_t>(sf_readf_float(file, read.samples.data(), info.frames)) * 2);
  sf_close(file);
  return read;
}

// The frequency of the left channel from its rising zero crossings, interpolated.
double MeasureHz(const std::vector<float>& interleaved, double rate, uint64_t skip) {
  double first = -1, last = -1;
  uint64_t crossings = 0;
  for (uint64_t i = skip + 1; i < interleaved.size() / 2 - skip; ++i) {
    const float a = interleaved[2 * (i - 1)], b = interleaved[2 * i];
    if (a < 0 && b >= 0) {
      const double at = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? static_cast<double>(crossings - 1) * rate / (last - first) : 0;
}

// A file to record in one container and encoding, and what reading it back needs.
struct Encoding {
  const char* name;
  Container container;
  SampleFormat format;
  int rawFormat;  // libsndfile's format of a raw file; 0 for the others
  double full;    // the integer full scale; 0 for float
};

// What a sample reads back as: float bit for bit, integers rounded and clipped at full scale.
double Stored(float sample, const Encoding& encoding) {
  return encoding.full == 0 ? sample : std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * encoding.full);
}

TEST_F(RecordingTest, EveryContainerAndEncodingReadsBackSampleBySample) {
  const Encoding cases[] = {
      {"a.wav", Container::kWav, SampleFormat::kFloat32, 0, 0},
      {"b.wav", Container::kWav, SampleFormat::kInt16, 0, 32767},
      {"c.wav", Container::kWav, SampleFormat::kInt24, 0, 8388607},
      {"d.flac", Container::kFlac, SampleFormat::kInt16, 0, 32767},
      {"e.flac", Container::kFlac, SampleFormat::kInt24, 0, 8388607},
      {"f.raw", Container::kRaw, SampleFormat::kFloat32, SF_FORMAT_FLOAT, 0},
      {"g.raw", Container::kRaw, SampleFormat::kInt16, SF_FORMAT_PCM_16, 32767},
  };
  // Over full scale on purpose in the last frames: those samples clip, and are counted.
  std::vector<float> input = Tone(440, 48000, 0, 4000);
  const float loud[] = {1.5f, -2.0f, 0.25f, 1.0f};
  input.insert(input.end(), std::begin(loud), std::end(loud));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording;
    std::string error;
    ASSERT_TRUE(recording.Open({.path = Path(c.name), .container = c.container, .format = c.format}, error)) << error;
    ASSERT_TRUE(recording.SetInputRate(48000, error)) << error;
    for (size_t at = 0; at < input.size(); at += 2 * 1000) {
      const size_t frames = std::min<size_t>(1000, (input.size() - at) / 2);
      ASSERT_TRUE(recording.Append(input.data() + at, frames, error)) << error;
    }
    ASSERT_TRUE(recording.Close(error)) << error;
    EXPECT_EQ(recording.ClippedSamples(), c.format == SampleFormat::kFloat32 ? 0u : 2u);
    const Read read = ReadBack(Path(c.name), c.rawFormat, 48000);
    ASSERT_EQ(read.samples.size(), input.size());
    EXPECT_EQ(read.rate, 48000);
    for (size_t i = 0; i < input.size(); ++i)
      ASSERT_EQ(read.samples[i], Stored(input[i], c)) << "sample " << i << " of " << input[i];
  }
}

// The rate was relabelled once; the file's rate is now reached by resampling, and a change of
// the input's rate mid-recording leaves one file at one speed and of the right length.
TEST_F(RecordingTest, OtherRatesAreResampledToTheFileRateAcrossAChange) {
  Recording recording;
  std::string error;
  ASSERT_TRUE(recording.Open({.path = Path("r.wav"), .fileRate = 48000}, error)) << error;
  ASSERT_TRUE(recording.SetInputRate(44100, error)) << error;
  EXPECT_TRUE(recording.Resampling());
  const uint64_t firstRun = 44100 * 2, secondRun = 48000 * 2;
  for (uint64_t at = 0; at < firstRun; at += 512) {
    const auto piece = Tone(440, 44100, at, 512);
    ASSERT_TRUE(recording.Append(piece.data(), 512, error)) << error;
  }
  // The change: the tone's phase runs on, as the device's audio would.
  const double phaseSeconds = static_cast<double>(firstRun + 512 - firstRun % 512) / 44100;
  ASSERT_TRUE(recording.SetInputRate(48000, error)) << error;
  EXPECT_FALSE(recording.Resampling());
  const uint64_t firstRunFrames = recording.FileFrames();
  for (uint64_t at = 0; at < secondRun; at += 512) {
    const auto piece = Tone(440, 48000, at + static_cast<uint64_t>(phaseSeconds * 48000), 512);
    ASSERT_TRUE(recording.Append(piece.data(), 512, error)) << error;
  }
  ASSERT_TRUE(recording.Close(error)) << error;
  const uint64_t fed44 = (firstRun + 511) / 512 * 512, fed48 = (secondRun + 511) / 512 * 512;
  // The first run, flushed at the change, is all there: its length in time is kept.
  EXPECT_NEAR(static_cast<double>(firstRunFrames), static_cast<double>(fed44) * 48000 / 44100, 2.0);
  const Read read = ReadBack(Path("r.wav"));
  ASSERT_EQ(read.rate, 48000);
  const uint64_t total = read.samples.size() / 2;
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(fed44) * 48000 / 44100 + static_cast<double>(fed48), 2.0);
  const std::vector<float> head(read.samples.begin(),
                                read.samples.begin() + static_cast<std::ptrdiff_t>(2 * firstRunFrames));
  const std::vector<float> tail(read.samples.begin() + static_cast<std::ptrdiff_t>(2 * firstRunFrames),
                                read.samples.end());
  EXPECT_NEAR(MeasureHz(head, 48000, 2000), 440.0, 0.05);
  EXPECT_NEAR(MeasureHz(tail, 48000, 0), 440.0, 0.05);
}

// A recorder killed at any moment leaves a header that claims no more than was written, and
// lacks at most the refresh interval.
TEST_F(RecordingTest, AWavBeingWrittenNeverClaimsMoreThanItHolds) {
  for (SampleFormat format : {SampleFormat::kFloat32, SampleFormat::kInt16, SampleFormat::kInt24}) {
    SCOPED_TRACE(SampleFormatName(format));
    Recording recording;
    std::string error;
    const std::string path = Path(std::string("k-") + SampleFormatName(format) + ".wav");
    ASSERT_TRUE(recording.Open({.path = path, .format = format}, error)) << error;
    ASSERT_TRUE(recording.SetInputRate(44100, error)) << error;
    const uint64_t interval = static_cast<uint64_t>(44100 * kHeaderRefreshSeconds);
    for (uint64_t at = 0; at < 44100; at += 512) {
      const auto piece = Tone(440, 44100, at, 512);
      ASSERT_TRUE(recording.Append(piece.data(), 512, error)) << error;
      const Read read = ReadBack(path);
      const uint64_t claimed = read.samples.size() / 2;
      ASSERT_LE(claimed, recording.FileFrames());
      ASSERT_LT(recording.FileFrames() - claimed, interval + 512) << "at frame " << at;
    }
  }
}

// A second of 32-frame buffers costs a few writes; raw samples reach the file at least once a
// refresh interval (it has no header to count them), and a pause's UpdateHeader puts every
// appended frame on disk, counted.
TEST_F(RecordingTest, SmallBuffersAreWrittenInBatchesAndAPauseWritesThemAll) {
  const Encoding cases[] = {
      {"a.wav", Container::kWav, SampleFormat::kFloat32, 0, 0},
      {"b.raw", Container::kRaw, SampleFormat::kFloat32, SF_FORMAT_FLOAT, 0},
      {"c.raw", Container::kRaw, SampleFormat::kInt16, SF_FORMAT_PCM_16, 32767},
  };
  constexpr uint64_t kBuffer = 32, kBuffers = 1500;
  const uint64_t interval = static_cast<uint64_t>(48000 * kHeaderRefreshSeconds);
  const std::vector<float> input = Tone(440, 48000, 0, kBuffer * kBuffers, 0.25f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording;
    std::string error;
    ASSERT_TRUE(recording.Open({.path = Path(c.name), .container = c.container, .format = c.format}, error)) << error;
    ASSERT_TRUE(recording.SetInputRate(48000, error)) << error;
    const uint64_t frameBytes = 2 * SampleBytes(c.format);
    const uint64_t writesBefore = WriteCalls();
    for (uint64_t i = 0; i < kBuffers; ++i) {
      ASSERT_TRUE(recording.Append(input.data() + 2 * kBuffer * i, kBuffer, error)) << error;
      if (c.container != Container::kRaw) continue;
      const uint64_t onDisk = std::filesystem::file_size(Path(c.name)) / frameBytes;
      ASSERT_LE(kBuffer * (i + 1) - onDisk, interval) << "after " << kBuffer * (i + 1) << " frames";
    }
    const uint64_t writes = WriteCalls() - writesBefore;
    // Full batches, plus a short one and a header's write at each refresh.
    const uint64_t bytes = kBuffer * kBuffers * frameBytes, refreshes = kBuffer * kBuffers / interval;
    EXPECT_LE(writes, bytes / kWriteBatchBytes + 2 * refreshes + kRuntimeWrites)
        << writes << " writes for " << kBuffers << " buffers";
    EXPECT_EQ(recording.FileFrames(), kBuffer * kBuffers);

    ASSERT_TRUE(recording.Append(input.data(), 10, error)) << error;
    EXPECT_TRUE(recording.HeaderBehind());
    ASSERT_TRUE(recording.UpdateHeader(error)) << error;
    EXPECT_FALSE(recording.HeaderBehind());
    // Read while the recording is still open, as after a kill in the pause.
    const Read read = ReadBack(Path(c.name), c.rawFormat, 48000);
    ASSERT_EQ(read.samples.size(), 2 * (kBuffer * kBuffers + 10));
    for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(read.samples[i], Stored(input[i], c)) << "sample " << i;
    ASSERT_TRUE(recording.Close(error)) << error;
  }
}

// A failed write is reported by the call that writes, and the frames it carried are no longer
// counted: here the file may grow no further once its header is out.
TEST_F(RecordingTest, AFailedBatchWriteIsReportedAndItsFramesAreNotCounted) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  for (const char* name : {"full.wav", "full.raw"}) {
    SCOPED_TRACE(name);
    Recording recording;
    std::string error;
    ASSERT_TRUE(recording.Open({.path = Path(name), .container = ContainerForName(name)}, error)) << error;
    ASSERT_TRUE(recording.SetInputRate(48000, error)) << error;
    const struct rlimit noMore { .rlim_cur = std::filesystem::file_size(Path(name)), .rlim_max = saved.rlim_max };
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &noMore), 0);
    const std::vector<float> input = Tone(440, 48000, 0, 64);
    const bool appended = recording.Append(input.data(), 64, error);
    const uint64_t gatheredFrames = recording.FileFrames();
    const bool updated = recording.UpdateHeader(error);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(appended) << "gathered, not written yet: " << error;
    EXPECT_EQ(gatheredFrames, 64u);
    EXPECT_FALSE(updated);
    EXPECT_EQ(error, "cannot write " + Path(name) + ": File too large");
    EXPECT_EQ(recording.FileFrames(), 0u);
  }
  std::signal(SIGXFSZ, savedHandler);
}

// Runs `command` in a shell; its exit code, with its standard output and error in `out`, `err`.
int RunTool(const std::string& command, const std::string& dir, std::string& out, std::string& err) {
  const std::string outPath = dir + "/tool.out", errPath = dir + "/tool.err";
  const int status = std::system((command + " >" + outPath + " 2>" + errPath).c_str());
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  out = slurp(outPath);
  err = slurp(errPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HasTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The readers people use take the files as they are: a float WAV by soxi and sox without a
// word of warning, a 16-bit WAV by Python's wave module, each with the samples written.
TEST_F(RecordingTest, TheReadersUsersHaveTakeTheFilesWithoutAWarning) {
  const std::vector<float> input = Tone(440, 44100, 0, 3000);
  for (SampleFormat format : {SampleFormat::kFloat32, SampleFormat::kInt16}) {
    Recording recording;
    std::string error;
    ASSERT_TRUE(recording.Open({.path = Path(std::string(SampleFormatName(format)) + ".wav"), .format = format}, error))
        << error;
    ASSERT_TRUE(recording.SetInputRate(44100, error) && recording.Append(input.data(), 3000, error) &&
                recording.Close(error))
        << error;
  }
  std::string out, err;
  if (!HasTool("soxi") || !HasTool("sox")) {
    ADD_FAILURE() << "sox and soxi are needed for this test (Debian package sox)";
  } else {
    const std::string wav = Path(std::string(SampleFormatName(SampleFormat::kFloat32)) + ".wav");
    ASSERT_EQ(RunTool("soxi " + wav, dir_, out, err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("Sample Rate    : 44100"), std::string::npos) << out;
    EXPECT_NE(out.find("Channels       : 2"), std::string::npos) << out;
    EXPECT_NE(out.find("Duration       : 00:00:00.07 = 3000 samples"), std::string::npos) << out;
    EXPECT_NE(out.find("32-bit Floating Point PCM"), std::string::npos) << out;
    ASSERT_EQ(RunTool("sox " + wav + " -t raw -e floating-point -b 32 -L " + Path("sox.raw"), dir_, out, err), 0)
        << err;
    EXPECT_EQ(err, "");
    std::ifstream raw(Path("sox.raw"), std::ios::binary);
    std::vector<float> samples(input.size() + 1);
    raw.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    ASSERT_EQ(static_cast<size_t>(raw.gcount()), input.size() * sizeof(float));
    // sox carries samples as integers and converts in single precision, so a float comes back
    // within a step of a 24-bit sample, not bit for bit.
    for (size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(samples[i], input[i], std::ldexp(1.0, -24)) << "sample " << i;
  }
  if (!HasTool("python3")) {
    ADD_FAILURE() << "python3 is needed for this test";
  } else {
    // The frames as signed integers, with the header's description, from the wave module alone.
    const std::string script =
        "import sys, wave, array\n"
        "w = wave.open(sys.argv[1], 'rb')\n"
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n"
        "a = array.array('h'); a.frombytes(w.readframes(w.getnframes()))\n"
        "print(' '.join(map(str, a)))\n";
    std::ofstream(Path("read.py")) << script;
    const std::string wav = Path(std::string(SampleFormatName(SampleFormat::kInt16)) + ".wav");
    ASSERT_EQ(RunTool("python3 " + Path("read.py") + " " + wav, dir_, out, err), 0) << err;
    EXPECT_EQ(err, "");
    std::istringstream said(out);
    int channels = 0, width = 0, rate = 0, frames = 0;
    said >> channels >> width >> rate >> frames;
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(rate, 44100);
    ASSERT_EQ(frames, 3000);
    for (size_t i = 0; i < input.size(); ++i) {
      int sample = 0;
      ASSERT_TRUE(said >> sample) << "sample " << i;
      ASSERT_EQ(sample, static_cast<int>(std::nearbyint(input[i] * 32767))) << "sample " << i;
    }
  }
}

}  // namespace
