// vad-pulse-drift: a long run of the sound-server source, measuring what the recorder would
// see. A steady sine is played into the sink while this program reads period after period as
// the host's I/O thread does, and reports:
//   - gaps: breaks in the sine (a lost, repeated or dropped stretch shows as a sample the
//     sine's own recurrence does not predict), read time-outs, silent periods, dropped frames;
//   - latency growth: the monitor-to-Read latency per minute, first minute against last, which
//     must not move by more than one period when the host follows the server's clock;
//   - the monitor-to-Read latency over the run (median, 99th percentile);
//   - the server's clock against the host's, from frames delivered over host time.
// Exit status: 0 when the run met the bounds, 3 when it did not, 1 when it could not run.
#include "tools/vad/pulse/PulseSource.h"
#include "tools/vad/pulse/testing/PrivatePulseServer.h"

#include <CLI/CLI.hpp>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

struct ClockFit {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, first = -1, last = 0;
  void Add(double x, double y) {
    if (first < 0) first = x;
    last = x;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  double Slope() const {
    const double d = n * sxx - sx * sx;
    return n > 1 && d > 0 ? (n * sxy - sx * sy) / d : 1;
  }
  double Span() const { return first < 0 ? 0 : last - first; }
};

// Plays a sine into the sink from its own thread, at the server's pace.
class TonePlayer {
public:
  bool Start(const std::string& server, const std::string& sink, double rate, double frequency, std::string& error) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(0.1 * rate) * 8;  // 100 ms queued keeps the player from running dry
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    int code = 0;
    simple_ = pa_simple_new(server.empty() ? nullptr : server.c_str(), "vad-pulse-drift", PA_STREAM_PLAYBACK,
                            sink.c_str(), "drift probe tone", &spec, nullptr, &attr, &code);
    if (!simple_) {
      error = std::string("cannot play into the sink: ") + pa_strerror(code);
      return false;
    }
    step_ = 2 * std::numbers::pi * frequency / rate;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (simple_) pa_simple_free(simple_);
    simple_ = nullptr;
  }
  ~TonePlayer() { Stop(); }

private:
  void Run() {
    std::vector<float> chunk(2 * 480);
    while (!stop_) {
      for (size_t i = 0; i < chunk.size() / 2; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(phase_));
        phase_ += step_;
        if (phase_ >= 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
        chunk[2 * i] = v;
        chunk[2 * i + 1] = v;
      }
      int code = 0;
      if (pa_simple_write(simple_, chunk.data(), chunk.size() * sizeof(float), &code) < 0) return;
    }
  }

  pa_simple* simple_ = nullptr;
  double step_ = 0;
  double phase_ = 0;  // kept within one cycle so that hours of tone lose no precision
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs the sound-server source for a while and reports gaps, latency growth and the monitor-to-Read "
      "latency. Plays a sine into the sink meanwhile."};
  double minutes = 10, rate = 48000, frequency = 997;
  uint32_t period = 480;
  std::string server;
  bool privateServer = false;
  app.add_option("--minutes", minutes, "Length of the run")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--rate", rate, "The device's sample rate, Hz")
      ->check(CLI::Range(8000.0, 384000.0))
      ->capture_default_str();
  app.add_option("--period", period, "The host's period, frames")
      ->check(CLI::Range(16u, 65536u))
      ->capture_default_str();
  app.add_option("--frequency", frequency, "The probe sine, Hz")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--server", server, "The sound server (libpulse form); default: PULSE_SERVER or the user's server");
  app.add_flag("--private-server", privateServer, "Start a private headless sound server for the run");
  std::string kindName = "pulseaudio";
  app.add_option("--private-kind", kindName, "Which private server: pulseaudio, or pipewire (with pipewire-pulse)")
      ->check(CLI::IsMember({"pulseaudio", "pipewire"}))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const SoundServerKind kind = kindName == "pipewire" ? SoundServerKind::PipeWire : SoundServerKind::PulseAudio;
  PrivatePulseServer daemon(kind);
  std::string error;
  if (privateServer) {
    if (const std::string missing = PrivatePulseServer::MissingTools(kind); !missing.empty()) {
      std::fprintf(stderr, "vad-pulse-drift: %s is not installed\n", missing.c_str());
      return 1;
    }
    if (!daemon.Start(error)) {
      std::fprintf(stderr, "vad-pulse-drift: %s\n", error.c_str());
      return 1;
    }
    server = daemon.Address();
  }

  PulseSourceOptions options;
  options.server = server;
  PulseSource source(options);
  if (!source.Open(rate, period, error)) {
    std::fprintf(stderr, "vad-pulse-drift: %s\n", error.c_str());
    return 1;
  }
  TonePlayer player;
  if (!player.Start(server, source.SinkName(), rate, frequency, error)) {
    std::fprintf(stderr, "vad-pulse-drift: %s\n", error.c_str());
    return 1;
  }

  const double periodMs = 1000.0 * period / rate;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  std::vector<float> buffer(2 * period);
  std::vector<double> latencies, minuteMedians;
  std::vector<double> minuteLatencies;
  uint64_t glitches = 0, framesRead = 0, readsFailed = 0;
  double x1 = 0, x2 = 0;
  bool locked = false;  // the sine has arrived and its recurrence holds
  uint64_t steadyFrames = 0;
  double steadyPeak = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(60 * minutes);
  auto minuteEnd = start + std::chrono::minutes(1);
  // The server's clock against the host's: a least-squares line through (host time, frames
  // delivered) at every Read after the tone locked; its slope is the server's rate in host time.
  ClockFit fit;

  uint32_t minuteRingMax = 0, runRingMax = 0;  // frames left waiting in the ring after a Read
  std::printf("minute  latency median ms  p99 ms  ring max  glitches\n");
  while (Clock::now() < end) {
    if (!source.Read(buffer.data(), period)) {
      ++readsFailed;
      continue;
    }
    const PulseSourceStats stats = source.Stats();
    if (stats.lastLatencyMs >= 0 && locked) {
      latencies.push_back(stats.lastLatencyMs);
      minuteLatencies.push_back(stats.lastLatencyMs);
    }
    minuteRingMax = std::max(minuteRingMax, stats.ringFrames);
    runRingMax = std::max(runRingMax, stats.ringFrames);
    for (uint32_t i = 0; i < period; ++i) {
      const double x = buffer[2 * i];
      const bool predicted = std::abs(x - (coefficient * x1 - x2)) < 1e-3;
      if (locked && !predicted) ++glitches;
      if (!locked) {
        // Silence obeys the recurrence too: the run must also have reached the tone's level.
        steadyFrames = predicted ? steadyFrames + 1 : 0;
        steadyPeak = predicted ? std::max(steadyPeak, std::abs(x)) : 0;
        if (steadyFrames > static_cast<uint64_t>(rate / 10) && steadyPeak > 0.25) {
          locked = true;
        }
      }
      x2 = x1;
      x1 = x;
    }
    framesRead += period;
    if (locked)
      fit.Add(std::chrono::duration<double>(Clock::now() - start).count(), static_cast<double>(framesRead) / rate);
    if (Clock::now() >= minuteEnd) {
      const double median = Percentile(minuteLatencies, 0.5);
      minuteMedians.push_back(median);
      std::printf("%6zu  %17.2f  %6.2f  %8u  %8llu\n", minuteMedians.size(), median, Percentile(minuteLatencies, 0.99),
                  minuteRingMax, static_cast<unsigned long long>(glitches));
      minuteRingMax = 0;
      std::fflush(stdout);
      minuteLatencies.clear();
      minuteEnd += std::chrono::minutes(1);
    }
  }
  if (!minuteLatencies.empty()) minuteMedians.push_back(Percentile(minuteLatencies, 0.5));
  player.Stop();
  const PulseSourceStats stats = source.Stats();
  source.Close();

  const double hostSeconds = fit.Span();
  const double growth = minuteMedians.size() >= 2 ? minuteMedians.back() - minuteMedians.front() : 0;
  const auto [low, high] = std::minmax_element(minuteMedians.begin(), minuteMedians.end());
  const double spread = minuteMedians.empty() ? 0 : *high - *low;

  std::printf("\nrun: %.1f min at %.0f Hz, period %u frames (%.2f ms)\n", minutes, rate, period, periodMs);
  std::printf(
      "gaps: %llu sine breaks, %llu read time-outs, %llu silent periods, %llu frames dropped, %llu hole frames\n",
      static_cast<unsigned long long>(glitches), static_cast<unsigned long long>(readsFailed),
      static_cast<unsigned long long>(stats.silentPeriods), static_cast<unsigned long long>(stats.framesDropped),
      static_cast<unsigned long long>(stats.holeFrames));
  std::printf("latency monitor->Read: median %.2f ms, p99 %.2f ms, over %zu periods\n", Percentile(latencies, 0.5),
              Percentile(latencies, 0.99), latencies.size());
  std::printf("ring: at most %u frames waiting after a Read, of %u\n", runRingMax, options.ringPeriods * period);
  std::printf(
      "latency growth: last minute minus first %+.2f ms, spread of minute medians %.2f ms (bound: one period, "
      "%.2f ms)\n",
      growth, spread, periodMs);
  std::printf("clocks: server against host %+.1f ppm, fitted over %.1f s\n", (fit.Slope() - 1) * 1e6, hostSeconds);
  const bool met = locked && glitches == 0 && readsFailed == 0 && stats.silentPeriods == 0 &&
                   stats.framesDropped == 0 && stats.holeFrames == 0 && spread <= periodMs;
  std::printf("result: %s\n", !locked ? "the probe sine never arrived" : met ? "within bounds" : "OUT OF BOUNDS");
  return met ? 0 : 3;
}
