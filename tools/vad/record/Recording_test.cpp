// What the recorder writes, read back through libsndfile sample by sample, and the resampled
// road measured by its tone.
#include "tools/vad/record/Recording.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>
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
    const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(first + i) / rate));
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

TEST_F(RecordingTest, EveryContainerAndEncodingReadsBackSampleBySample) {
  const struct {
    const char* name;
    Container container;
    SampleFormat format;
    int rawFormat;
    double tolerance;  // one step of the encoding, and its rounding
  } cases[] = {
      {"a.wav", Container::kWav, SampleFormat::kFloat32, 0, 0},
      {"b.wav", Container::kWav, SampleFormat::kInt16, 0, 0.5 / 32767 + 1e-6},
      {"c.wav", Container::kWav, SampleFormat::kInt24, 0, 0.5 / 8388607 + 1e-7},
      {"d.flac", Container::kFlac, SampleFormat::kInt16, 0, 0.5 / 32767 + 1e-6},
      {"e.flac", Container::kFlac, SampleFormat::kInt24, 0, 0.5 / 8388607 + 1e-7},
      {"f.raw", Container::kRaw, SampleFormat::kFloat32, SF_FORMAT_FLOAT, 0},
      {"g.raw", Container::kRaw, SampleFormat::kInt16, SF_FORMAT_PCM_16, 0.5 / 32767 + 1e-6},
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
    for (size_t i = 0; i < input.size(); ++i) {
      const float expected = std::clamp(input[i], -1.0f, 1.0f);
      ASSERT_NEAR(read.samples[i], expected, c.tolerance) << "sample " << i;
    }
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
  const uint64_t fed44 = (firstRun + 511) / 512 * 512;
  // The first run, flushed at the change, is all there: its length in time is kept.
  EXPECT_NEAR(static_cast<double>(firstRunFrames), static_cast<double>(fed44) * 48000 / 44100, 2.0);
  const Read read = ReadBack(Path("r.wav"));
  ASSERT_EQ(read.rate, 48000);
  const uint64_t total = read.samples.size() / 2;
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(fed44) * 48000 / 44100 + secondRun, 2.0);
  const std::vector<float> head(read.samples.begin(), read.samples.begin() + static_cast<std::ptrdiff_t>(2 * firstRunFrames));
  const std::vector<float> tail(read.samples.begin() + static_cast<std::ptrdiff_t>(2 * firstRunFrames), read.samples.end());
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

}  // namespace
