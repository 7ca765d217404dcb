// What programs play into the sound server's virtual sink reaches the recorder's file, through
// the helper, the host and the driver, all real processes.
#include "tests/pulse/ClickTrain.h"
#include "tests/pulse/FileGrowthWatch.h"
#include "tests/pulse/MonitorTap.h"
#include "tests/pulse/SoundServerRoad.h"
#include "tools/vad/pulse/testing/SignalAlign.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

// libpulse is not built with ThreadSanitizer: it makes some of its mutexes lazily on its own
// thread and publishes them with atomics the sanitizer cannot see, so the first lock of such a
// mutex elsewhere looks like a race on the mutex itself. Only that report is dropped.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}

namespace {

std::vector<float> Noise(double seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.4f, 0.4f);
  std::vector<float> samples(2 * static_cast<size_t>(seconds * kRate));
  for (float& s : samples) s = value(random);
  return samples;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The capture's level against the probe's where the probe was found: 1 when it arrived as played.
double Level(const std::vector<float>& probe, const std::vector<float>& capture, const Alignment& found) {
  if (found.offsetFrames < 0 || 2 * static_cast<size_t>(found.offsetFrames) + probe.size() > capture.size()) return 0;
  double played = 0, got = 0;
  for (size_t i = 0; i < probe.size(); ++i) {
    const double heard = capture[2 * static_cast<size_t>(found.offsetFrames) + i];
    played += static_cast<double>(probe[i]) * probe[i];
    got += heard * heard;
  }
  return std::sqrt(got / played);
}

// The last "volume changed: X" the recorder logged after line `from`, or -1.
double LastVolumeHeard(const std::vector<std::string>& lines, size_t from) {
  double heard = -1;
  for (size_t i = from; i < lines.size(); ++i)
    if (const auto at = lines[i].find("volume changed: "); at != std::string::npos)
      heard = std::atof(lines[i].c_str() + at + 16);
  return heard;
}

}  // namespace

// Played at full volume and at half volume, with paplay and, on PipeWire, with pw-play too: the
// recorder's file holds the audio as it was played. The sink's volume reaches the recorder as a
// volume change, which the recorder applies; it is not in the samples as well.
TEST_P(SoundServerRoad, AWavPlayedIntoTheSinkIsInTheRecordersFileAtItsLevel) {
  struct Case {
    const char* player;
    const char* sinkVolume;
  };
  std::vector<Case> cases = {{"paplay", "100%"}, {"paplay", "50%"}};
  if (GetParam() == SoundServerKind::PipeWire) cases.push_back({"pw-play", "50%"});
  ASSERT_TRUE(StartRoad());
  ASSERT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(0.2 * kRate))) << "the device's I/O does not run";
  unsigned seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.player) + " at " + c.sinkVolume);
    ASSERT_EQ(pulse_.Run({"pactl", "set-sink-volume", kVirtualSink, c.sinkVolume}).exitCode, 0);
    const double expected = std::atof(c.sinkVolume) / 100;
    ASSERT_TRUE(WaitUntil([&] { return std::abs(LastVolumeHeard(recorder_->Lines(), 0) - expected) < 1e-3; }))
        << "the recorder did not hear the volume " << expected;

    const std::vector<float> probe = Noise(1.5, seed++);
    ASSERT_TRUE(WriteStereoWav(Path("probe.wav"), probe));
    const uint64_t beforePlaying = FramesIn(Path("capture.wav"));
    const auto played = pulse_.Run(PlayCommand(c.player, Path("probe.wav")));
    ASSERT_EQ(played.exitCode, 0) << played.output;
    // A second more than the sound server's latency and the header's refresh (at most 0.25 s
    // behind what was written), so that the whole probe is in what the header counts.
    ASSERT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(1.0 * kRate))) << "the recording stopped growing";
    // The file's header is kept current as it is written: it can be read while it grows.
    WavContents capture;
    std::string error;
    ASSERT_TRUE(ReadWavFile(Path("capture.wav"), capture, error)) << error;
    ASSERT_EQ(capture.channels, 2);
    ASSERT_TRUE(capture.isFloat32);
    ASSERT_EQ(capture.sampleRate, kRate);
    const std::vector<float> sincePlaying(capture.samples.begin() + static_cast<std::ptrdiff_t>(2 * beforePlaying),
                                          capture.samples.end());

    const Alignment found = AlignStereo(probe, sincePlaying);
    const double level = Level(probe, sincePlaying, found);
    std::cout << "[ measured ] " << SoundServerName(GetParam()) << ", " << c.player << " at " << c.sinkVolume
              << ": probe found " << 1000.0 * static_cast<double>(found.offsetFrames) / kRate
              << " ms after the player was started, peak correlation " << found.correlation << ", level " << level
              << "\n";
    RecordProperty("peak_correlation", std::to_string(found.correlation));
    ASSERT_GE(found.offsetFrames, 0);
    EXPECT_GE(found.correlation, 0.999);
    EXPECT_NEAR(level, 1.0, 0.01) << "the capture's level against the probe's";
  }
}

// The device's volume and the sink's are one control: they agree at start, a change on either
// side reaches the other and the recorder, and none comes back.
TEST_P(SoundServerRoad, TheSinkVolumeAndTheDeviceVolumeAgreeBothWays) {
  ASSERT_TRUE(StartRoad());
  auto deviceVolume = [&] {
    const Outcome shown = RunVad({"volume"});
    // "volume 0.5 (-70.50 dB)"
    return shown.exitCode == 0 && !shown.out.empty() && shown.out.front().rfind("volume ", 0) == 0
               ? std::atof(shown.out.front().c_str() + 7)
               : -1.0;
  };
  // The host's sink starts at full volume, and so does the device.
  EXPECT_TRUE(WaitUntil([&] { return std::abs(deviceVolume() - 1.0) < 1e-3; }))
      << "the device reads " << deviceVolume();

  for (const char* percent : {"50%", "100%", "30%"}) {
    SCOPED_TRACE(percent);
    const size_t before = recorder_->Lines().size();
    ASSERT_EQ(pulse_.Run({"pactl", "set-sink-volume", kVirtualSink, percent}).exitCode, 0);
    const double expected = std::atof(percent) / 100;
    EXPECT_TRUE(WaitUntil([&] { return std::abs(LastVolumeHeard(recorder_->Lines(), before) - expected) < 1e-3; }, 10s))
        << "no \"volume changed: " << expected << "\" from the recorder";
    EXPECT_NEAR(deviceVolume(), expected, 1e-3);
  }
  for (double scalar : {0.8, 0.25}) {
    SCOPED_TRACE(scalar);
    const size_t before = recorder_->Lines().size();
    const Outcome set = RunVad({"volume", std::to_string(scalar)});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_TRUE(WaitUntil([&] { return std::abs(SinkPercent() - 100 * scalar) < 0.5; }))
        << "the sink is at " << SinkPercent() << "%";
    EXPECT_TRUE(WaitUntil([&] { return std::abs(LastVolumeHeard(recorder_->Lines(), before) - scalar) < 1e-3; }));
  }
  // Nothing loops: once the last change has settled, no further volume change arrives.
  const size_t settled = recorder_->Lines().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(LastVolumeHeard(recorder_->Lines(), settled), -1) << "a volume change came back";
  EXPECT_NEAR(deviceVolume(), 0.25, 1e-3);
}

TEST_P(SoundServerRoad, TheHostRemovesItsSinkWhenItStops) {
  ASSERT_TRUE(StartRoad());
  // Audio has reached the recorder, which therefore ends as a recording that got some.
  ASSERT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(0.05 * kRate)));
  audioServer_->Stop();
  EXPECT_FALSE(SinkListed());
}

// The server crashes and comes back on the same socket: meanwhile the device keeps running on
// silence, and afterwards what is played reaches the recorder again.
TEST_P(SoundServerRoad, TheRoadOutlivesASoundServerThatGoesAwayAndComesBack) {
  ASSERT_TRUE(StartRoad());
  ASSERT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(0.2 * kRate)));
  pulse_.Kill();
  ASSERT_TRUE(WaitUntil([&] { return AudioServerLogged("plays silence until the server is back"); }))
      << "the host did not say that the sound server went away";
  EXPECT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(0.5 * kRate))) << "the device stopped with the server";

  std::string error;
  ASSERT_TRUE(pulse_.Start(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return AudioServerLogged("is back; recording"); })) << "the host did not reconnect";
  ASSERT_TRUE(WaitUntil([&] { return SinkListed(); })) << "the host did not make its sink again";

  const std::vector<float> probe = Noise(1.0, 23);
  WavContents capture;
  uint64_t beforePlaying = 0;
  ASSERT_TRUE(PlayIntoTheSinkAndFinish(probe, capture, beforePlaying));
  const std::vector<float> afterRestart(capture.samples.begin() + static_cast<std::ptrdiff_t>(2 * beforePlaying),
                                        capture.samples.end());
  const Alignment found = AlignStereo(probe, afterRestart);
  std::cout << "[ measured ] after the restart: probe found " << found.offsetFrames
            << " frames after paplay was started, peak correlation " << found.correlation << "\n";
  ASSERT_GE(found.offsetFrames, 0);
  EXPECT_GE(found.correlation, 0.999);
}

// The system holds the whole host still for a while (load, paging, a debugger) as it plays:
// the sound server keeps what the monitor rendered meanwhile, and once the host runs again it
// must all reach the recorder.
TEST_P(SoundServerRoad, WhatIsPlayedWhileTheHostIsHeldStillIsNotLost) {
  constexpr auto kHold = 150ms;
  ASSERT_TRUE(StartRoad());
  ASSERT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(0.2 * kRate)));
  const std::vector<float> probe = Noise(3.0, 31);
  ASSERT_TRUE(WriteStereoWav(Path("probe.wav"), probe));
  std::thread player([&] {
    const auto played = pulse_.Run({"paplay", "--device=" + kVirtualSink, Path("probe.wav")});
    EXPECT_EQ(played.exitCode, 0) << played.output;
  });
  std::this_thread::sleep_for(1s);
  audioServer_->Signal(SIGSTOP);
  std::this_thread::sleep_for(kHold);
  audioServer_->Signal(SIGCONT);
  player.join();
  ASSERT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(0.5 * kRate)));
  WavContents capture;
  ASSERT_TRUE(FinishRecording(capture));
  const Alignment found = AlignStereo(probe, capture.samples);
  // The probe's first and last second found on their own: frames lost in between show as the
  // last second arriving early.
  const auto second = static_cast<std::ptrdiff_t>(2 * kRate);
  const Alignment head = AlignStereo({probe.begin(), probe.begin() + second}, capture.samples);
  const Alignment tail = AlignStereo({probe.end() - second, probe.end()}, capture.samples);
  const int64_t lost = head.offsetFrames + static_cast<int64_t>(2 * kRate) - tail.offsetFrames;
  std::cout << "[ measured ] after a " << kHold.count() << " ms stop of the host: probe found at frame "
            << found.offsetFrames << ", peak correlation " << found.correlation << "; " << lost
            << " frames lost between its first and last second (correlations " << head.correlation << ", "
            << tail.correlation << ")\n";
  ASSERT_GE(found.offsetFrames, 0);
  EXPECT_GE(found.correlation, 0.999);
  EXPECT_EQ(lost, 0);
}

// Clicks played at known spacing are found both on the sink's monitor, by a listener that knows
// when the server rendered each frame, and in the recorder's file, whose growth shows when the
// recorder's callback received each frame; the difference is the road's latency. The number of
// clicks is PELKIN_LATENCY_CLICKS (default 24, four a second) for a longer measurement.
TEST_P(SoundServerRoad, ClicksReachTheRecorderInStepAndTheirLatencyIsMeasured) {
  ClickTrain train;
  train.clicks = 24;
  if (const char* clicks = std::getenv("PELKIN_LATENCY_CLICKS"))
    train.clicks = static_cast<uint32_t>(std::atoi(clicks));
  ASSERT_GT(train.clicks, 1u);
  ASSERT_TRUE(StartRoad());
  std::string error;
  FileGrowthWatch arrivals;
  ASSERT_TRUE(arrivals.Start(Path("capture.wav"), error)) << error;
  MonitorTap monitor;
  ASSERT_TRUE(monitor.Start(pulse_.Address(), kVirtualSink, kRate, kPeriodFrames, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return monitor.Frames() >= static_cast<uint64_t>(0.2 * kRate); })) << monitor.Error();

  ASSERT_TRUE(WriteStereoWav(Path("clicks.wav"), train.Render()));
  const auto played = pulse_.Run({"paplay", "--device=" + kVirtualSink, Path("clicks.wav")});
  ASSERT_EQ(played.exitCode, 0) << played.output;
  ASSERT_TRUE(RecorderGrowsBy(static_cast<uint64_t>(0.5 * kRate)));
  monitor.Stop();
  arrivals.Stop();
  WavContents capture;
  ASSERT_TRUE(FinishRecording(capture));
  EXPECT_EQ(monitor.Error(), "");

  const std::vector<uint64_t> heard = FindClicks(monitor.Samples(), train);
  const std::vector<uint64_t> recorded = FindClicks(capture.samples, train);
  ASSERT_EQ(heard.size(), train.clicks);
  ASSERT_EQ(recorded.size(), train.clicks);
  // Nothing lost nor doubled between clicks: the recording keeps the spacing the monitor had, to
  // the frame. (The monitor itself may stretch it when paplay falls behind under load.)
  uint32_t stretchedAtTheServer = 0;
  for (size_t i = 1; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i] - recorded[i - 1], heard[i] - heard[i - 1]) << "between clicks " << i - 1 << " and " << i;
    stretchedAtTheServer += heard[i] - heard[i - 1] != train.spacingFrames;
  }
  if (stretchedAtTheServer > 0)
    std::cout << "[ measured ] the monitor itself stretched " << stretchedAtTheServer
              << " spacings (paplay fell behind)\n";

  const uint64_t headerBytes = std::filesystem::file_size(Path("capture.wav")) - 8 * capture.Frames();
  std::vector<double> latencies, beyondFill;
  for (size_t i = 0; i < recorded.size(); ++i) {
    std::chrono::steady_clock::time_point rendered, received;
    ASSERT_TRUE(monitor.RenderedAt(heard[i], rendered)) << i;
    ASSERT_TRUE(arrivals.FirstReached(headerBytes + 8 * (recorded[i] + 1), received)) << i;
    latencies.push_back(Milliseconds(received - rendered));
    // Each message is one period from the recording's start: the click's frame waited for the
    // rest of its period to be rendered before the host could take it.
    const uint64_t framesAfter = kPeriodFrames - 1 - recorded[i] % kPeriodFrames;
    beyondFill.push_back(latencies.back() - 1000.0 * static_cast<double>(framesAfter) / kRate);
  }
  const auto report = [&](const char* what, const char* key, const std::vector<double>& values) {
    const LatencyFigures f = Summarise(values);
    std::cout << "[ measured ] " << what << " over " << f.count << " clicks: median " << f.medianMs
              << " ms, 99th percentile " << f.p99Ms << " ms (min " << f.minMs << ", max " << f.maxMs << ")\n";
    RecordProperty(std::string(key) + "_median_ms", std::to_string(f.medianMs));
    RecordProperty(std::string(key) + "_p99_ms", std::to_string(f.p99Ms));
  };
  std::cout << "[ measured ] host period " << 1000.0 * kPeriodFrames / kRate << " ms\n";
  report("monitor-to-recorder latency (from the frame's render time)", "latency", latencies);
  report("  of which beyond the wait for its period to fill", "latency_beyond_fill", beyondFill);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerRoad,
                         ::testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const ::testing::TestParamInfo<SoundServerKind>& param) {
                           return std::string(SoundServerName(param.param));
                         });
