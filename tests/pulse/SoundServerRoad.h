// The capture road fed by a sound server: the end-to-end fixture with a private sound server of
// its own, PulseAudio or PipeWire with its PulseAudio service (the test's parameter), which the
// programs it starts (the audio server host, paplay, pw-play, pactl) reach instead of the
// user's server.
#pragma once

#include "tests/CaptureRoad.h"
#include "tools/vad/pulse/testing/PrivatePulseServer.h"

#include <cstdint>
#include <string>
#include <vector>

inline const std::string kVirtualSink = "PelkinES_Virtual_Device";
// The device's rate in these tests, and the one the fixture's recorder writes.
inline constexpr double kRate = 44100;
// The host's default I/O period.
inline constexpr uint32_t kPeriodFrames = 512;

class SoundServerRoad : public CaptureRoad, public ::testing::WithParamInterface<SoundServerKind> {
protected:
  void SetUp() override;
  void TearDown() override;

  // Helper, recorder (writing Path("capture.wav")) and `vad audio-server --source pulse` with
  // the device at kRate, each waited for, until the sink is listed at the server. False (with a
  // test failure) otherwise.
  bool StartRoad();
  bool SinkListed();
  // Waits until the recorder's file holds `frames` more than it does now.
  bool RecorderGrowsBy(uint64_t frames);
  // Writes interleaved stereo float32 at kRate: the device's own format.
  bool WriteStereoWav(const std::string& path, const std::vector<float>& interleaved);
  // Whether the audio server's log (its standard error) has a line holding `text` yet.
  bool AudioServerLogged(const std::string& text) const;
  // The recorder's file once the recorder has been asked to finish and has written it.
  bool FinishRecording(WavContents& capture);
  // Plays `probe` into the sink with `player` (paplay, or pw-play on PipeWire), lets half a
  // second more reach the recorder and finishes the recording; `framesBefore` is what the file
  // held when the player was started.
  bool PlayIntoTheSinkAndFinish(const std::vector<float>& probe, WavContents& capture, uint64_t& framesBefore,
                                const std::string& player = "paplay");
  // The command line that plays `wav` into the virtual sink with `player`.
  std::vector<std::string> PlayCommand(const std::string& player, const std::string& wav) const;
  // The sink's volume in percent of its first channel as pactl reads it; -1 when unreadable.
  double SinkPercent();

  PrivatePulseServer pulse_{GetParam()};
  ChildProcess* recorder_ = nullptr;
  ChildProcess* audioServer_ = nullptr;
};
