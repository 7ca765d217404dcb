// The sound-server source against a real sound server of its own: PulseAudio, and PipeWire with
// its PulseAudio service.
#include "tools/vad/pulse/PulseSource.h"
#include "tools/vad/pulse/testing/PrivatePulseServer.h"
#include "tools/vad/pulse/testing/SignalAlign.h"
#include "tools/vad/wav/WavWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

// libpulse is not built with ThreadSanitizer: it makes some of its mutexes lazily on its own
// thread and publishes them with atomics the sanitizer cannot see, so the first lock of such a
// mutex elsewhere looks like a race on the mutex itself. Only that report is dropped; races in
// our code, on either side of libpulse's lock, are still reported.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // The runtime looks this function up by its C name at start-up. Each line of the string is one
  // suppression, and the race: form matches a function name found in a report's stacks.
  return "race:pa_mutex_lock\n";
}

namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;
// 480 frames at 48000 Hz make a period of 10 ms, the unit behind the period counts the tests wait
// for.
constexpr uint32_t kPeriod = 480;
// Must equal the default sinkName of PulseSourceOptions, because Options() leaves that field
// alone.
const std::string kSink = "PelkinES_Virtual_Device";

// Plays the host's I/O thread: reads period after period and keeps what it got.
class Reader {
public:
  // The thread starts reading during construction, so the source must already be open. A Reader
  // declared after its source is also destroyed, and so joined, before it.
  explicit Reader(AudioSource& source) : source_(source), thread_([this] { Run(); }) {}
  ~Reader() { Stop(); }
  void Stop() {
    // The flag is looked at only between two Read() calls, so the join can last as long as one
    // blocked Read(). The joinable() test lets the destructor call Stop() again after a test
    // already has.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Frames() const {
    std::lock_guard lock(mutex_);
    // Two floats make one frame of interleaved stereo.
    return samples_.size() / 2;
  }
  std::vector<float> Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

private:
  void Run() {
    std::vector<float> period(2 * kPeriod);
    while (!stop_) {
      // A Read() that gives up adds nothing: the period is not kept and the loop tries again, so
      // Frames() counts delivered periods only.
      if (!source_.Read(period.data(), kPeriod)) continue;
      // Locked only after Read() has returned, so that Frames() and Samples() never wait for a
      // period to arrive.
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), period.begin(), period.end());
    }
  }
  AudioSource& source_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  // Declared last because members are initialised in declaration order: Run() uses the flag, the
  // mutex and the vector as soon as the thread exists.
  std::thread thread_;
};

// Waits for `condition` with a generous deadline, checking as events come.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it runs at least once. A slow
  // condition, such as one that runs pactl, can overrun the limit, since time is checked only
  // between tries.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Each test gets its own server process, chosen by the parameter. Sources and readers are locals
// of the test bodies, so they are gone before the notices and the mutex that the onNotice callback
// uses.
class PulseSourceTest : public ::testing::TestWithParam<SoundServerKind> {
protected:
  void SetUp() override {
    const std::string missing = PrivatePulseServer::MissingTools(GetParam());
    if (!missing.empty())
      GTEST_SKIP() << missing << " is not installed; these tests need " << SoundServerName(GetParam())
                   << " (Debian: apt-get install pulseaudio pulseaudio-utils, or pipewire pipewire-pulse "
                   << "pipewire-bin wireplumber dbus)";
    std::string error;
    // A fatal failure here keeps the test body from running without a server.
    ASSERT_TRUE(server_.Start(error)) << error;
  }

  PulseSourceOptions Options() {
    PulseSourceOptions options;
    options.server = server_.Address();
    // A tenth of the default pause, so that the tests that lose the server do not spend their time
    // waiting for the next attempt.
    options.reconnectInterval = 100ms;
    // Called on the source's main-loop thread while the test thread searches the list, hence the
    // lock on both sides.
    options.onNotice = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      notices_.push_back(line);
    };
    return options;
  }

  bool Noticed(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const auto& line : notices_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  bool SinkListed(const std::string& name) {
    const auto listed = server_.Run({"pactl", "list", "short", "sinks"});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    // The tabs on both sides make the whole column match, so a longer name that merely contains
    // this one does not count.
    return listed.output.find("\t" + name + "\t") != std::string::npos;
  }

  // The sink's volume as pactl reads it, in percent of the first channel; -1 when unreadable.
  double SinkPercent() {
    const auto got = server_.Run({"pactl", "get-sink-volume", kSink});
    // pactl prints each channel as raw value / percent / decibels. For "32768 /  50% / -18.06 dB"
    // the text after the first separator is " 50% / ...", from which strtod skips the blank, reads
    // 50 and stops at the percent sign.
    const size_t slash = got.output.find(" / ");
    if (got.exitCode != 0 || slash == std::string::npos) return -1;
    return std::strtod(got.output.c_str() + slash + 3, nullptr);
  }

  // Plays 1.5 s of stereo noise, a WAV file in the device's own format, into the sink and finds
  // it in what the reader got; `level` is the capture's RMS over the probe's there.
  Alignment PlayAndFind(Reader& reader, double* level = nullptr) {
    // A fixed seed gives the same noise on every run. Noise resembles itself at no other shift, so
    // the correlation has one clear peak.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-0.4f, 0.4f);
    // 1.5 s at 48000 Hz are 72000 frames, or 144000 floats.
    std::vector<float> probe(2 * static_cast<size_t>(1.5 * kRate));
    for (float& s : probe) s = value(random);
    const std::string path = server_.Folder() + "/probe.wav";
    WavWriter writer;
    std::string error;
    // The chain stops at the first step that fails, leaving its message in error. The file is
    // closed before paplay opens it.
    EXPECT_TRUE(writer.Create(path, {kRate, 2}, error) && writer.Append(probe.data(), probe.size() / 2, error) &&
                writer.Close(error))
        << error;
    // Taken before paplay starts, so the part of the capture searched below begins ahead of the
    // probe.
    const uint64_t before = reader.Frames();
    const auto played = server_.Run({"paplay", "--device=" + kSink, path});
    EXPECT_EQ(played.exitCode, 0) << played.output;
    const uint64_t after = reader.Frames();
    // Another half second, 24000 frames, is collected after paplay exits, so that the end of the
    // probe still on its way through the server and the ring is in the capture.
    EXPECT_TRUE(WaitFor([&] { return reader.Frames() >= after + static_cast<uint64_t>(0.5 * kRate); }));
    const auto captured = reader.Samples();
    const std::vector<float> tail(captured.begin() + 2 * before, captured.end());
    const Alignment found = AlignStereo(probe, tail);
    // The level is worked out only when the whole probe lies inside the tail. Otherwise *level
    // keeps the caller's value, so a caller that starts from 0 sees its level check fail.
    if (level != nullptr && found.offsetFrames >= 0 && 2 * found.offsetFrames + probe.size() <= tail.size()) {
      // Both sums run over the same number of samples, so the root of their ratio is the ratio of
      // the RMS values: a capture at half amplitude has a quarter of the energy and gives 0.5.
      double probeEnergy = 0, got = 0;
      for (size_t i = 0; i < probe.size(); ++i) {
        probeEnergy += static_cast<double>(probe[i]) * probe[i];
        got += static_cast<double>(tail[2 * found.offsetFrames + i]) * tail[2 * found.offsetFrames + i];
      }
      *level = std::sqrt(got / probeEnergy);
    }
    std::cout << "[ measured ] paplay'd probe found " << found.offsetFrames << " frames ("
              << 1000.0 * found.offsetFrames / kRate << " ms) after paplay started, peak correlation "
              << found.correlation << "\n";
    // Puts the figures into the test report as well, where they can be compared between runs.
    RecordProperty("offset_frames", std::to_string(found.offsetFrames));
    RecordProperty("peak_correlation", std::to_string(found.correlation));
    return found;
  }

  PrivatePulseServer server_{GetParam()};
  std::mutex mutex_;
  std::vector<std::string> notices_;
};

TEST_P(PulseSourceTest, MakesTheSinkAndWhatIsPlayedIntoItArrivesUnchanged) {
  PulseSource source(Options());
  std::string error;
  ASSERT_TRUE(source.Open(kRate, kPeriod, error)) << error;
  EXPECT_TRUE(source.PacesIO());
  EXPECT_EQ(source.SinkName(), kSink);
  const auto sinks = server_.Run({"pactl", "list", "sinks"});
  EXPECT_NE(sinks.output.find("Name: " + kSink), std::string::npos) << sinks.output;
  EXPECT_NE(sinks.output.find("Description: PelkinES Virtual Device"), std::string::npos);
  // The sink's sample specification as pactl prints it: the format, channels and rate that Open()
  // was asked for, so the server need not resample for the monitor.
  EXPECT_NE(sinks.output.find("float32le 2ch 48000Hz"), std::string::npos);

  Reader reader(source);
  const Alignment found = PlayAndFind(reader);
  // With the reader joined, no further Read() changes the counters checked below.
  reader.Stop();
  EXPECT_GE(found.offsetFrames, 0);
  EXPECT_GE(found.correlation, 0.999);
  const PulseSourceStats stats = source.Stats();
  EXPECT_TRUE(stats.connected);
  // The probe alone lasts 150 periods of 10 ms, so 100 leaves room to spare.
  EXPECT_GT(stats.periodsRead, 100u);
  EXPECT_EQ(stats.silentPeriods, 0u);
  EXPECT_EQ(stats.holeFrames, 0u);
  EXPECT_GT(stats.lastLatencyMs, 0.0) << "the stream's timing gives a latency";
}

TEST_P(PulseSourceTest, TheSinkVolumeAndTheDeviceVolumeAreOneControl) {
  PulseSource source(Options());
  std::mutex mutex;
  std::vector<float> reported;
  // Set before Open(), because the sink's volume is first reported as the source starts.
  source.onVolumeChanged = [&](float scalar) {
    std::lock_guard lock(mutex);
    reported.push_back(scalar);
  };
  auto reports = [&] {
    std::lock_guard lock(mutex);
    return reported;
  };
  std::string error;
  ASSERT_TRUE(source.Open(kRate, kPeriod, error)) << error;
  Reader reader(source);
  // At start the device takes the sink's volume.
  ASSERT_TRUE(WaitFor([&] { return !reports().empty(); }));
  // The whole list is compared, so a second report at start would fail too. A newly loaded sink
  // stands at 100%.
  EXPECT_EQ(reports(), std::vector<float>{1.0f});

  struct Case {
    std::vector<std::string> volume;  // pactl's per-channel volumes
    float scalar;
  };
  // Each scalar differs from the one before it (1, then 0.5, 1, 0.4, 0), so each step is a real
  // change and must bring a report.
  const Case cases[] = {
      {{"50%"}, 0.5f},         // the slider's position, not the cubic scale's gain
      {{"150%"}, 1.0f},        // the device cannot go past full
      {{"60%", "20%"}, 0.4f},  // the average of the channels
      {{"0%"}, 0.0f},
  };
  // The report made at start is already in the list.
  size_t expectedReports = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume.front());
    std::vector<std::string> command = {"pactl", "set-sink-volume", kSink};
    command.insert(command.end(), c.volume.begin(), c.volume.end());
    const auto set = server_.Run(command);
    ASSERT_EQ(set.exitCode, 0) << set.output;
    ++expectedReports;
    EXPECT_TRUE(WaitFor([&] {
      const auto now = reports();
      // The count rules out an old report that happens to hold the value; the value rules out a
      // report from halfway through the change.
      return now.size() >= expectedReports && std::abs(now.back() - c.scalar) < 1e-3f;
    })) << "last reported "
        << (reports().empty() ? -1.0f : reports().back());
  }
  // A change of the sink that leaves its volume alone is not a volume change.
  ASSERT_EQ(server_.Run({"pactl", "set-sink-mute", kSink, "1"}).exitCode, 0);
  ASSERT_EQ(server_.Run({"pactl", "set-sink-volume", kSink, "100%"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return !reports().empty() && reports().back() == 1.0f; }));
  // One report at start, four from the cases and one for the return to 100% make six. A report
  // caused by the mute would make seven.
  EXPECT_EQ(reports().size(), expectedReports + 1);
  ASSERT_EQ(server_.Run({"pactl", "set-sink-mute", kSink, "0"}).exitCode, 0);

  // The device's volume moves the sink, and the sink's answer is not taken for a change.
  for (float scalar : {0.3f, 1.0f, 0.75f}) {
    source.SetVolume(scalar);
    // Each try runs pactl, so this reads the volume the server really holds: 0.3 must show as 30%,
    // within half a percent.
    EXPECT_TRUE(WaitFor([&] { return std::abs(SinkPercent() - 100 * scalar) < 0.5; }))
        << scalar << ": the sink is at " << SinkPercent() << "%";
  }
  // The sink's events have had time to come back once a later pactl round trip is done.
  ASSERT_EQ(server_.Run({"pactl", "list", "short", "sinks"}).exitCode, 0);
  // Still six: neither the unmute nor the three SetVolume() calls may have added a report.
  EXPECT_EQ(reports().size(), expectedReports + 1) << "a volume set on the sink by the device came back";
}

TEST_P(PulseSourceTest, TheAudioArrivesWithoutTheSinksGainAtAnyVolume) {
  // The server attenuates the monitor by the sink's volume; the device must get the audio as
  // played, since its volume is applied once, by the recorder. Measured by level.
  PulseSource source(Options());
  std::string error;
  ASSERT_TRUE(source.Open(kRate, kPeriod, error)) << error;
  Reader reader(source);
  // PulseAudio's volume scale is cubic: 50% is a gain of 0.125 and 20% one of 0.008. Without the
  // division the level would come out near those figures, far outside the tolerance of 0.01 around
  // 1.
  for (const char* percent : {"50%", "100%", "20%"}) {
    SCOPED_TRACE(percent);
    ASSERT_EQ(server_.Run({"pactl", "set-sink-volume", kSink, percent}).exitCode, 0);
    // The probe is played only once the server reports the new volume; a change in the middle of
    // it would blur the measured level.
    ASSERT_TRUE(WaitFor([&] { return std::abs(SinkPercent() - std::atof(percent)) < 0.5; }));
    double level = 0;
    const Alignment found = PlayAndFind(reader, &level);
    EXPECT_GE(found.correlation, 0.999);
    EXPECT_NEAR(level, 1.0, 0.01) << "the capture's level against the probe's";
  }
}

TEST_P(PulseSourceTest, ServerLossGivesSilenceThenTheSourceReconnects) {
  PulseSource source(Options());
  std::string error;
  ASSERT_TRUE(source.Open(kRate, kPeriod, error)) << error;
  Reader reader(source);
  // Sound must really be flowing first, so that the loss hits a running stream.
  ASSERT_TRUE(WaitFor([&] { return source.Stats().periodsRead > 10; }));

  server_.Kill();
  ASSERT_TRUE(WaitFor([&] { return !source.Stats().connected && Noticed("lost"); }));
  EXPECT_TRUE(Noticed("plays silence"));
  EXPECT_EQ(source.SinkName(), "");
  // Read after the loss has been seen, so the samples from this point on are those that must be
  // silent.
  const uint64_t lostAt = reader.Frames();
  ASSERT_TRUE(WaitFor([&] { return source.Stats().silentPeriods >= 20; })) << "the device must keep running";
  const auto during = reader.Samples();
  // Without new samples the loop below would check nothing and pass.
  ASSERT_GT(during.size(), 2 * lostAt);
  for (size_t i = 2 * lostAt; i < during.size(); ++i) ASSERT_EQ(during[i], 0.0f) << "at sample " << i;

  // The source keeps the address it was built with, so it finds the new server only if that one
  // listens at the same place.
  ASSERT_TRUE(server_.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return source.Stats().connected; }));
  EXPECT_TRUE(Noticed("is back"));
  {
    std::lock_guard lock(mutex_);
    // The source tries again every 100 ms while the server is away, so exactly two lines also
    // means that failed attempts are not announced.
    EXPECT_EQ(notices_.size(), 2u) << "one line for the loss, one for the return; the first: " << notices_.front();
  }
  EXPECT_EQ(source.Stats().reconnects, 1u);
  EXPECT_TRUE(SinkListed(kSink)) << "the sink is made again on the new server";
  const Alignment found = PlayAndFind(reader);
  EXPECT_GE(found.correlation, 0.999) << "sound flows again after the reconnection";
}

TEST_P(PulseSourceTest, ASinkRemovedUnderTheSourceIsMadeAgain) {
  PulseSource source(Options());
  std::string error;
  ASSERT_TRUE(source.Open(kRate, kPeriod, error)) << error;
  Reader reader(source);
  const auto modules = server_.Run({"pactl", "list", "short", "modules"});
  const size_t at = modules.output.find("sink_name=" + kSink);
  ASSERT_NE(at, std::string::npos) << modules.output;
  // pactl prints one module per line as index, name and arguments, split by tabs. From the sink's
  // argument this goes back to the start of the line, and the text up to the first tab is the
  // index, such as 23.
  const size_t lineStart = modules.output.rfind('\n', at) + 1;  // npos + 1 is 0 for the first line
  const std::string index = modules.output.substr(lineStart, modules.output.find('\t', lineStart) - lineStart);
  ASSERT_EQ(server_.Run({"pactl", "unload-module", index}).exitCode, 0);
  // The server never went away here; losing only the sink counts as a reconnection too.
  ASSERT_TRUE(WaitFor([&] { return source.Stats().reconnects == 1 && source.Stats().connected; }));
  EXPECT_TRUE(SinkListed(kSink));
  // The reader is joined before Close(), so no Read() is under way while the source shuts down.
  reader.Stop();
  source.Close();
  EXPECT_FALSE(SinkListed(kSink)) << "the remade sink is still the source's own";
}

TEST_P(PulseSourceTest, CloseRemovesTheSinkItMadeAndLeavesOneItFound) {
  {
    PulseSource source(Options());
    std::string error;
    ASSERT_TRUE(source.Open(kRate, kPeriod, error)) << error;
    ASSERT_TRUE(SinkListed(kSink));
    source.Close();
    EXPECT_FALSE(SinkListed(kSink));
    source.Close();  // twice is harmless
  }
  // Loaded by pactl under the same name, this sink belongs to the test, and the next source meets
  // it on opening.
  const auto loaded = server_.Run({"pactl", "load-module", "module-null-sink", "sink_name=" + kSink});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.output;
  PulseSource source(Options());
  std::string error;
  ASSERT_TRUE(source.Open(kRate, kPeriod, error)) << error;
  EXPECT_TRUE(Noticed("already present"));
  Reader reader(source);
  EXPECT_TRUE(WaitFor([&] { return source.Stats().periodsRead > 5; })) << "it records from the sink it found";
  reader.Stop();
  source.Close();
  EXPECT_TRUE(SinkListed(kSink)) << "a sink this source did not make is not its to remove";
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseSourceTest,
                         ::testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const ::testing::TestParamInfo<SoundServerKind>& param) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(SoundServerName(param.param));
                         });

// A plain TEST without the fixture, so it starts no private server and is not skipped when the
// server tools are missing.
TEST(PulseSourceOpen, RefusesWhatItCannotServeWithAClearMessage) {
  struct Case {
    const char* what;
    std::string server, sinkName, description;
    double rate;
    std::string message;
  };
  // Each row spoils one setting and leaves the others valid, so the message can be tied to it. The
  // rate fails because libpulse holds rates as whole numbers, which 44100.5 is not.
  const Case cases[] = {
      {"no server there", "unix:/nonexistent/vad-pulse/native", kSink, "PelkinES Virtual Device", kRate,
       "cannot reach unix:/nonexistent/vad-pulse/native"},
      {"a space in the sink name", "", "Pelkin ES", "PelkinES Virtual Device", kRate, "may hold only letters"},
      {"a quote in the description", "", kSink, "Pelkin\"ES", kRate, "may not be empty or hold quotes"},
      {"a fractional rate", "", kSink, "PelkinES Virtual Device", 44100.5, "cannot run the device's rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PulseSourceOptions options;
    options.server = c.server;
    options.sinkName = c.sinkName;
    options.sinkDescription = c.description;
    options.openTimeout = 3s;
    PulseSource source(options);
    std::string error;
    EXPECT_FALSE(source.Open(c.rate, kPeriod, error));
    // Only a fragment is looked for, so the rest of the wording may change without breaking the
    // test.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
