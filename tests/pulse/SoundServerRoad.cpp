/*
 * Runs a capture test from player to recorded file: it brings up a private sound server, points
 * later child programs at it through the environment, starts the road, plays a probe and reads the
 * recording back. The environment has to be in place before StartRoad(), because a child gets its
 * copy when it is started. Progress is judged from outside the programs, by the lines they print,
 * the sinks pactl lists and the growing frame count of capture.wav.
 */
#include "tests/pulse/SoundServerRoad.h"

#include "tools/vad/wav/WavWriter.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

void SoundServerRoad::SetUp() {
  // Checked before the base fixture's SetUp(), so a skipped test has started nothing and
  // TearDown() can return at once.
  const std::string missing = PrivatePulseServer::MissingTools(GetParam());
  if (!missing.empty())
    GTEST_SKIP() << missing << " is not installed; the sound-server road needs " << SoundServerName(GetParam())
                 << " (Debian: apt-get install pulseaudio pulseaudio-utils, or pipewire pipewire-pulse "
                 << "pipewire-bin wireplumber dbus)";
  CaptureRoad::SetUp();
  // A fatal failure inside the base SetUp() returns only from that function, so it has to be asked
  // for here.
  if (HasFatalFailure()) return;
  std::string error;
  ASSERT_TRUE(pulse_.Start(error)) << error;
  // The children inherit these: the host finds the private daemon as any libpulse program finds
  // a server, and never the user's own nor one started on demand.
  setenv("PULSE_SERVER", pulse_.Address().c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", (pulse_.Folder() + "/client.conf").c_str(), 1);
  setenv("PULSE_COOKIE", (pulse_.Folder() + "/config/pulse/cookie").c_str(), 1);
#if defined(__SANITIZE_THREAD__)
  // The host links libpulse too: it needs the same suppression as this test's own process.
  std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
  // The variable outlives a test, so the search keeps a second SetUp() in this process from
  // appending the entry again. Options already there stay in front: "a=1" becomes
  // "a=1:suppressions=...".
  if (tsan.find(LIBPULSE_TSAN_SUPPRESSIONS) == std::string::npos) {
    tsan += std::string(tsan.empty() ? "" : ":") + "suppressions=" + LIBPULSE_TSAN_SUPPRESSIONS;
    setenv("TSAN_OPTIONS", tsan.c_str(), 1);
  }
#endif
}

void SoundServerRoad::TearDown() {
  if (IsSkipped()) return;
  // The programs stop first, so that the host removes its sink from a server still there.
  CaptureRoad::TearDown();
  if (HasFailure()) std::cerr << "---- " << SoundServerName(GetParam()) << "\n" << pulse_.Log() << "\n";
  pulse_.Stop();
}

bool SoundServerRoad::SinkListed() {
  // StartRoad() polls this, and a pactl run that fails marks the test failed even if a later poll
  // finds the sink.
  const auto listed = pulse_.Run({"pactl", "list", "short", "sinks"});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  // The short list is separated by tabs; with a tab on both sides only a whole name matches, not a
  // longer one that contains it.
  return listed.output.find("\t" + kVirtualSink + "\t") != std::string::npos;
}

bool SoundServerRoad::RecorderGrowsBy(uint64_t frames) {
  const uint64_t from = FramesIn(Path("capture.wav"));
  return WaitUntil([&] { return FramesIn(Path("capture.wav")) >= from + frames; });
}

bool SoundServerRoad::StartRoad() {
  StartHelper();
  recorder_ = StartRecorder(Path("capture.wav"));
  if (recorder_->WaitForLine("registered with the helper", 15s).empty()) {
    ADD_FAILURE() << "the recorder did not register with the helper";
    return false;
  }
  // The rate goes through int because std::to_string of the double would give "44100.000000".
  audioServer_ = StartAudioServer({"--source", "pulse", "--rate", std::to_string(static_cast<int>(kRate))});
  // Read from the recorder's output, so it shows that the device reached the recorder and not
  // merely that the host started.
  if (recorder_->WaitForLine("device connected", 15s).empty()) {
    ADD_FAILURE() << "the device did not connect to the recorder";
    return false;
  }
  if (!WaitUntil([&] { return SinkListed(); })) {
    ADD_FAILURE() << "the sound server lists no sink " << kVirtualSink;
    return false;
  }
  return true;
}

std::vector<std::string> SoundServerRoad::PlayCommand(const std::string& player, const std::string& wav) const {
  // pw-play names a PipeWire node; the sink's node has the sink's name.
  if (player == "pw-play") return {"pw-play", "--target", kVirtualSink, wav};
  return {"paplay", "--device=" + kVirtualSink, wav};
}

double SoundServerRoad::SinkPercent() {
  const auto got = pulse_.Run({"pactl", "get-sink-volume", kVirtualSink});
  // For "front-left: 32768 /  50% / -18.06 dB" the first " / " is followed by " 50%"; strtod skips
  // the blank and stops at the percent sign, giving 50.
  const size_t slash = got.output.find(" / ");
  if (got.exitCode != 0 || slash == std::string::npos) return -1;
  return std::strtod(got.output.c_str() + slash + 3, nullptr);
}

bool SoundServerRoad::PlayIntoTheSinkAndFinish(const std::vector<float>& probe, WavContents& capture,
                                               uint64_t& framesBefore, const std::string& player) {
  if (!WriteStereoWav(Path("probe.wav"), probe)) return false;
  framesBefore = FramesIn(Path("capture.wav"));
  const auto played = pulse_.Run(PlayCommand(player, Path("probe.wav")));
  EXPECT_EQ(played.exitCode, 0) << played.output;
  if (played.exitCode != 0) return false;
  // 0.5 * 44100 = 22050 more frames after the player has ended, so that the probe's tail, still on
  // its way, gets into the file.
  if (!RecorderGrowsBy(static_cast<uint64_t>(0.5 * kRate))) {
    ADD_FAILURE() << "the recording stopped growing after " << player;
    return false;
  }
  return FinishRecording(capture);
}

bool SoundServerRoad::WriteStereoWav(const std::string& path, const std::vector<float>& interleaved) {
  WavWriter writer;
  std::string error;
  // The chain stops at the first step that fails, which leaves that step's reason in `error`.
  // Append() counts frames, not samples: 88200 interleaved floats are 44100 frames, one second.
  const bool written = writer.Create(path, {.sampleRate = kRate, .channels = 2}, error) &&
                       writer.Append(interleaved.data(), interleaved.size() / 2, error) && writer.Close(error);
  EXPECT_TRUE(written) << error;
  return written;
}

bool SoundServerRoad::FinishRecording(WavContents& capture) {
  // SIGINT asks the recorder to finish; the file is read only after its "wrote " line, since
  // before that it may be incomplete.
  recorder_->Signal(SIGINT);
  if (recorder_->WaitForLine("wrote ", 15s).empty()) {
    ADD_FAILURE() << "the recorder did not finish its file";
    return false;
  }
  std::string error;
  const bool read = ReadWavFile(Path("capture.wav"), capture, error);
  EXPECT_TRUE(read) << error;
  return read;
}

bool SoundServerRoad::AudioServerLogged(const std::string& text) const {
  // Opened afresh on each call, so a caller can poll while the log grows; a log that can't be
  // opened counts as not holding the text.
  std::ifstream in(Path("audio-server.log"));
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) return true;
  return false;
}
