// What the recorder's writing costs: CPU time per second of audio for 44100 Hz stereo written
// to a 48000 Hz float WAV (resampled with libsoxr) beside the same audio written to a 44100 Hz
// float WAV (no resampling), in the same run.
//
// Each Recording gets the device's audio as the recorder does, in buffers of one period (512
// frames), into a real file whose header is kept current. One iteration is one pair of audio
// seconds, one of each road, in alternating order so that both see the same machine; the
// process CPU time (user and system, every thread) of each second is taken. The manual time is
// the resampled second's; the counters give both medians in ms of CPU per audio second and the
// per-pair ratio resampled/plain (min, median, max). A summary line goes to standard error.
// A second benchmark sets one buffer's append beside a bare pwrite() of its bytes.
#include "bench/paired_ratio.h"
#include "tools/process/TempFolder.h"
#include "tools/vad/record/Recording.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kDeviceRate = 44100;
constexpr uint32_t kPeriod = 512;
constexpr uint64_t kBuffersPerSecond = (44100 + kPeriod - 1) / kPeriod;
constexpr double kAudioSecondsPerRound = static_cast<double>(kBuffersPerSecond * kPeriod) / kDeviceRate;
constexpr int kPairs = 200;
constexpr int kWarmUpPairs = 3;

double ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One second of a tone in periods, prepared once so that only the recording is timed.
std::vector<std::vector<float>> Periods() {
  std::vector<std::vector<float>> periods(kBuffersPerSecond, std::vector<float>(2 * kPeriod));
  for (uint64_t p = 0; p < kBuffersPerSecond; ++p)
    for (uint32_t i = 0; i < kPeriod; ++i) {
      const double t = static_cast<double>(p * kPeriod + i) / kDeviceRate;
      periods[p][2 * i] = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t));
      periods[p][2 * i + 1] = 0.5f * periods[p][2 * i];
    }
  return periods;
}

struct Road {
  Recording recording;
  std::string path;
  bool failed = false;

  bool Open(const std::string& folder, const char* name, uint32_t fileRate) {
    path = folder + "/" + name;
    std::string error;
    if (!recording.Open({.path = path, .fileRate = fileRate}, error) || !recording.SetInputRate(kDeviceRate, error)) {
      std::fprintf(stderr, "%s: %s\n", name, error.c_str());
      return false;
    }
    return true;
  }
  // CPU ns of one audio second.
  double RecordSecond(const std::vector<std::vector<float>>& periods) {
    std::string error;
    const double start = ProcessCpuNs();
    for (const auto& period : periods)
      if (!recording.Append(period.data(), kPeriod, error)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        failed = true;
        break;
      }
    return ProcessCpuNs() - start;
  }
};

void BM_RecordingCpuPerAudioSecond_Resampled44100To48000_BesidePlain(benchmark::State& state) {
  const pelkin::process::TempFolder scratch("bench-recorder-");
  if (!scratch.Made()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string& folder = scratch.Path();
  const auto periods = Periods();
  std::vector<double> resampled, plain, ratios;
  {
    Road resampling, direct;
    if (!resampling.Open(folder, "resampled.wav", 48000) || !direct.Open(folder, "plain.wav", 44100)) {
      state.SkipWithError("cannot open the recordings");
    } else {
      if (!resampling.recording.Resampling() || direct.recording.Resampling()) state.SkipWithError("wrong roads");
      for (int i = 0; i < kWarmUpPairs; ++i) {
        resampling.RecordSecond(periods);
        direct.RecordSecond(periods);
      }
      bool resampledFirst = false;
      for (auto _ : state) {
        resampledFirst = !resampledFirst;
        double a = resampledFirst ? resampling.RecordSecond(periods) : direct.RecordSecond(periods);
        double b = resampledFirst ? direct.RecordSecond(periods) : resampling.RecordSecond(periods);
        if (resampling.failed || direct.failed) {
          state.SkipWithError("a write failed");
          break;
        }
        const double withNs = resampledFirst ? a : b, withoutNs = resampledFirst ? b : a;
        resampled.push_back(withNs / kAudioSecondsPerRound);
        plain.push_back(withoutNs / kAudioSecondsPerRound);
        ratios.push_back(withNs / withoutNs);
        state.SetIterationTime(withNs * 1e-9);
      }
      std::string error;
      resampling.recording.Close(error);
      direct.recording.Close(error);
    }
  }
  if (ratios.empty()) return;
  const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
  const double resampledMedian = Median(resampled) / 1e6, plainMedian = Median(plain) / 1e6,
               ratioMedian = Median(ratios);
  state.counters["resampled_cpu_ms_per_s"] = resampledMedian;
  state.counters["plain_cpu_ms_per_s"] = plainMedian;
  state.counters["ratio_min"] = *lowest;
  state.counters["ratio_median"] = ratioMedian;
  state.counters["ratio_max"] = *highest;
  std::fprintf(
      stderr,
      "recording 44100 Hz stereo in periods of %u, %zu alternated pairs of audio seconds: CPU per audio second "
      "median %.2f ms plain (44100 Hz file), %.2f ms resampled (48000 Hz file); ratio resampled/plain per "
      "pair min %.3f median %.3f max %.3f\n",
      kPeriod, ratios.size(), plainMedian, resampledMedian, *lowest, ratioMedian, *highest);
}
BENCHMARK(BM_RecordingCpuPerAudioSecond_Resampled44100To48000_BesidePlain)
    ->UseManualTime()
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond);

// One buffer of the device (512 frames, 4 KiB) appended to a float WAV at the device's rate, as
// the recorder does for every message, beside a bare pwrite() of the same bytes at the end of
// another file: one call of each per pair, in random order. The header's refresh (once in
// kHeaderRefreshSeconds of audio) is part of the appends it falls in.
void BM_AppendOneBuffer_BesideBarePwrite(benchmark::State& state) {
  const pelkin::process::TempFolder scratch("bench-recorder-");
  if (!scratch.Made()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string& folder = scratch.Path();
  const auto periods = Periods();
  {
    Road recording;
    const std::string barePath = folder + "/bare.raw";
    const int bare = ::open(barePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (bare < 0 || !recording.Open(folder, "append.wav", 44100)) {
      state.SkipWithError("cannot open the files");
    } else {
      size_t next = 0;
      off_t bareAt = 0;
      std::string error;
      const paired::Times times = paired::Run(
          state, 100,
          [&] {
            const auto& period = periods[next++ % periods.size()];
            return paired::TimeCall([&] { return recording.recording.Append(period.data(), kPeriod, error); });
          },
          [&] {
            const auto& period = periods[next % periods.size()];
            return paired::TimeCall([&] {
              const ssize_t n = pwrite(bare, period.data(), period.size() * sizeof(float), bareAt);
              bareAt += n;
              return n == static_cast<ssize_t>(period.size() * sizeof(float));
            });
          });
      paired::Report(state, times, "append one 512-frame buffer to a float WAV / bare pwrite of its bytes", 0);
      recording.recording.Close(error);
    }
    if (bare >= 0) ::close(bare);
  }
}
BENCHMARK(BM_AppendOneBuffer_BesideBarePwrite)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
