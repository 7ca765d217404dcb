// The recorder never lies: the right speed whatever the device's rate, and an exit code and one
// line for every way a recording can fail.
#include "tests/CaptureRoad.h"

#include <sndfile.h>
#include <sysexits.h>

#include <csignal>
#include <cmath>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <thread>

namespace {

struct Sound {
  int rate = 0;
  std::vector<float> samples;  // interleaved stereo
  uint64_t Frames() const { return samples.size() / 2; }
};

Sound ReadSound(const std::string& path) {
  SF_INFO info{};
  Sound sound;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr || info.channels != 2) return sound;
  sound.rate = info.samplerate;
  sound.samples.resize(static_cast<size_t>(info.frames) * 2);
  sound.samples.resize(static_cast<size_t>(sf_readf_float(file, sound.samples.data(), info.frames)) * 2);
  sf_close(file);
  return sound;
}

// The left channel's frequency over frames [from, to), from its rising zero crossings.
double MeasureHz(const Sound& sound, uint64_t from, uint64_t to) {
  double first = -1, last = -1;
  uint64_t crossings = 0;
  for (uint64_t i = from + 1; i < to; ++i) {
    const float a = sound.samples[2 * (i - 1)], b = sound.samples[2 * i];
    if (a < 0 && b >= 0) {
      const double at = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? static_cast<double>(crossings - 1) * sound.rate / (last - first) : 0;
}

class RecorderHonesty : public CaptureRoad {
protected:
  // `vad record` with the fixture's environment but without its default --rate.
  ChildProcess* StartPlainRecorder(std::vector<std::string> args) {
    auto recorder = std::make_unique<ChildProcess>();
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VAD_PATH, "record"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    EXPECT_TRUE(recorder->Start({argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()}, Path("recorder.log")}, error))
        << error;
    started_.push_back(std::move(recorder));
    return started_.back().get();
  }
};

// The 440 Hz tone of a 44100 Hz device, recorded at 48000 Hz, is still 440 Hz, and the file
// lasts what the device played.
TEST_F(RecorderHonesty, ARecordingAtAnotherRateKeepsTheTonesFrequencyAndLength) {
  StartHelper();
  ChildProcess* recorder = StartPlainRecorder({Path("capture.wav"), "--rate", "48000"});
  StartAudioServer();
  ASSERT_FALSE(recorder->WaitForLine("device connected", 15s).empty());
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 3 * 48000; }));
  recorder->Signal(SIGINT);
  const std::string received = recorder->WaitForLine("received ", 15s);
  ASSERT_FALSE(received.empty());
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());
  const Sound sound = ReadSound(Path("capture.wav"));
  ASSERT_EQ(sound.rate, 48000);
  EXPECT_NEAR(MeasureHz(sound, 4800, sound.Frames() - 4800), 440.0, 0.5);
  const unsigned long long deviceFrames = std::stoull(received.substr(received.find("received ") + 9));
  // What the device played, in time, within one period.
  EXPECT_NEAR(static_cast<double>(sound.Frames()) / 48000, static_cast<double>(deviceFrames) / 44100, 512.0 / 44100);
}

// A recorder that starts before the audio server learns the rate from the driver; an audio
// server at 48000 Hz gives a 48000 Hz file at the right speed.
TEST_F(RecorderHonesty, ARecorderStartedBeforeTheAudioServerWritesTheRightSpeed) {
  StartHelper();
  ChildProcess* recorder = StartPlainRecorder({Path("capture.wav")});
  ASSERT_FALSE(recorder->WaitForLine("waiting for the device", 15s).empty());
  StartAudioServer({"--rate", "48000"});
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 2 * 48000; }));
  recorder->Signal(SIGINT);
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());
  const Sound sound = ReadSound(Path("capture.wav"));
  ASSERT_EQ(sound.rate, 48000);
  EXPECT_NEAR(MeasureHz(sound, 0, sound.Frames()), 440.0, 0.5);
}

// The device's rate changes mid-recording: one file, one speed on both sides of the change.
TEST_F(RecorderHonesty, ARateChangeMidRecordingKeepsTheToneAtItsFrequency) {
  StartHelper();
  ChildProcess* recorder = StartPlainRecorder({Path("capture.wav")});
  StartAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 44100; }));
  ASSERT_EQ(RunVad({"props", "--set", "3", "nsrt", "48000"}).exitCode, 0);
  const std::string change = recorder->WaitForLine("rate is now 48000 Hz", 15s);
  ASSERT_FALSE(change.empty());
  const uint64_t changedAt = std::stoull(change.substr(change.find("file frame ") + 11));
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > changedAt + 44100; }));
  recorder->Signal(SIGINT);
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());
  const Sound sound = ReadSound(Path("capture.wav"));
  ASSERT_EQ(sound.rate, 44100);
  EXPECT_NEAR(MeasureHz(sound, 0, changedAt), 440.0, 0.5);
  EXPECT_NEAR(MeasureHz(sound, changedAt + 2048, sound.Frames()), 440.0, 0.5);
}

TEST_F(RecorderHonesty, EveryFailureHasItsExitCodeAndOneLine) {
  // No helper at all: nothing is received, the wait is told early, and no file is left.
  {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = RunVad({"record", "--seconds", "1", Path("none.wav")});
    EXPECT_EQ(outcome.exitCode, EX_UNAVAILABLE) << outcome.err;
    EXPECT_NE(outcome.err.find("waiting for the helper"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("no audio received: the helper was never reached"), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(Path("none.wav")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  StartHelper();
  // A helper but no audio server.
  {
    const auto outcome = RunVad({"record", "--seconds", "1", Path("none.wav")});
    EXPECT_EQ(outcome.exitCode, EX_UNAVAILABLE) << outcome.err;
    EXPECT_NE(outcome.err.find("waiting for the device"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("no audio received: no audio server's driver connected"), std::string::npos)
        << outcome.err;
  }
  // Usage errors: a rate that is no integer, or out of range.
  for (const char* rate : {"12345.6", "0", "abc"}) {
    const auto outcome = RunVad({"record", "--rate", rate, Path("x.wav")});
    EXPECT_EQ(outcome.exitCode, EX_USAGE) << rate << ": " << outcome.err;
  }
  StartAudioServer();
  // A full disk.
  {
    const auto outcome = RunVad({"record", "--seconds", "5", "/dev/full"});
    EXPECT_EQ(outcome.exitCode, EX_IOERR) << outcome.err;
    EXPECT_NE(outcome.err.find("No space left on device"), std::string::npos) << outcome.err;
  }
}

// A second recorder takes the device: the first says so at once, finishes its file and exits
// with EX_TEMPFAIL; the second records on.
TEST_F(RecorderHonesty, ASecondRecorderTakesTheDeviceAndTheFirstSaysSo) {
  StartHelper();
  ChildProcess* first = StartPlainRecorder({Path("first.wav")});
  StartAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("first.wav")) > 4096; }));
  ExpectExit(first, EX_TEMPFAIL);
  ChildProcess* second = StartPlainRecorder({Path("second.wav")});
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_FALSE(first->WaitForLine("another recorder took the device", 15s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(first->Wait(15s) >> 8, EX_TEMPFAIL);
  EXPECT_TRUE(HasLine(*first, "wrote "));
  EXPECT_GT(FramesIn(Path("first.wav")), 4096u);
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("second.wav")) > 4096; }));
  second->Signal(SIGINT);
  ASSERT_FALSE(second->WaitForLine("wrote ", 15s).empty());
}

// The audio server is killed mid-recording and comes back: the recorder says so, waits, and
// reports one gap of the length the server was away.
TEST_F(RecorderHonesty, AnAudioServerKilledMidRecordingIsOneGapOfItsLength) {
  StartHelper();
  ChildProcess* recorder = StartPlainRecorder({Path("capture.wav")});
  ChildProcess* server = StartAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 4096; }));
  server->Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  server->Wait(10s);
  ASSERT_FALSE(recorder->WaitForLine("the audio server went away", 15s).empty());
  std::this_thread::sleep_for(1500ms);  // the length of the gap under test, not a synchronisation
  StartAudioServer();
  const uint64_t before = FramesIn(Path("capture.wav"));
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > before + 4096; }));
  const double away = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  recorder->Signal(SIGINT);
  const std::string summary = recorder->WaitForLine("received ", 15s);
  ASSERT_FALSE(summary.empty());
  const size_t at = summary.find("gaps: 1 (");
  ASSERT_NE(at, std::string::npos) << summary;
  const double gap = std::stod(summary.substr(at + 9));
  EXPECT_GT(gap, 1.5) << summary;
  EXPECT_LE(gap, away) << summary;
}

}  // namespace
