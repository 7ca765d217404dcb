// The capture road between real processes: helper, audio server host with the driver, recorder.
#include "tests/CaptureRoad.h"

#include "tools/vad/control/ControlClient.h"
#include "tools/vad/control/ControlProtocol.h"
#include "tools/vad/host/testdata/BrokenBundles.h"
#include "tools/vad/wav/WavWriter.h"

#include <fstream>
#include <sstream>

#include <sysexits.h>

#include <csignal>
#include <cstring>

namespace {

// The host's test tone puts half the left sample on the right: a capture whose channels keep
// that relation everywhere was neither swapped, mixed nor torn mid-frame.
::testing::AssertionResult IsHostTone(const WavContents& wav) {
  // The loop below reads samples in pairs, so the layout has to be settled first.
  if (wav.channels != 2 || !wav.isFloat32) return ::testing::AssertionFailure() << "not stereo float";
  uint64_t loud = 0;
  for (uint64_t i = 0; i < wav.Frames(); ++i) {
    const float left = wav.samples[2 * i], right = wav.samples[2 * i + 1];
    // Halving a float of ordinary size is exact, so the comparison needs no tolerance. The pair
    // 0.25 / 0.125 passes; swapped, it fails, because half of 0.125 is 0.0625.
    if (right != 0.5f * left) return ::testing::AssertionFailure() << "frame " << i << ": " << left << " / " << right;
    loud += left != 0.0f;
  }
  // Silence passes the loop, as 0 is half of 0, so at least one left sample must differ from zero.
  if (loud == 0) return ::testing::AssertionFailure() << "only silence";
  return ::testing::AssertionSuccess();
}

// Opens a new client for each request. A null reply has already failed the test, even inside a
// polling loop, but it is still returned: callers must check for it, and must release any other
// reply.
xpc_object_t Control(xpc_object_t request) {
  ControlClient client;
  std::string error;
  xpc_object_t reply = client.Call(request, 5000, error);
  EXPECT_NE(reply, nullptr) << error;
  return reply;
}

TEST_F(CaptureRoad, AWavPlayedThroughTheDeviceArrivesBitExactEveryFrameInOrder) {
  // A length that is no multiple of the period, and samples that all differ.
  const uint64_t frames = 44100 + 123;
  std::vector<float> signal(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    signal[2 * i] = static_cast<float>(i) / static_cast<float>(frames) - 0.5f;
    // The left channel climbs from -0.5 towards 0.5. On the right, frames 3 and 1000 both give 3
    // from the remainder, and the small slope keeps them apart: about -0.0030003 against -0.0031.
    // A repeated, lost or moved block therefore shows.
    signal[2 * i + 1] = -static_cast<float>(i % 997) / 1000.0f - 1e-7f * static_cast<float>(i);
  }
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Create(Path("signal.wav"), {.sampleRate = 44100.0}, error) &&
              writer.Append(signal.data(), frames, error) && writer.Close(error))
      << error;

  // The capture is compared from its first frame, so the recorder must be registered and connected
  // before playback is asked for. The silent source keeps the test tone out of the file.
  StartHelper();
  auto recorder = StartRecorder(Path("capture.wav"));
  ASSERT_FALSE(recorder->WaitForLine("registered with the helper", 15s).empty());
  StartAudioServer({"--hold", "--source", "silence"});
  ASSERT_FALSE(recorder->WaitForLine("device connected", 15s).empty());

  xpc_object_t play = ControlClient::Request(kControlOpPlay);
  xpc_dictionary_set_string(play, kControlKeyWav, Path("signal.wav").c_str());
  if (xpc_object_t reply = Control(play)) xpc_release(reply);
  uint64_t sent = 0;
  // The count comes from the same reply that says playback has finished and the I/O has stopped,
  // so it can no longer grow.
  ASSERT_TRUE(WaitUntil([&] {
    xpc_object_t status = Control(ControlClient::Request(kControlOpStatus));
    if (status == nullptr) return false;
    const bool done =
        xpc_dictionary_get_bool(status, kControlKeyFinished) && !xpc_dictionary_get_bool(status, kControlKeyRunning);
    sent = xpc_dictionary_get_uint64(status, kControlKeyFrames);
    xpc_release(status);
    return done;
  }));
  // The 44223 frames do not fill a whole number of 512-frame cycles: 86 are too few, and 87 make
  // 44544. More silence after that is allowed.
  EXPECT_EQ(sent % 512, 0u);
  EXPECT_GE(sent, frames);
  // The recorder must have written the last frame before it is interrupted, or the end of the
  // capture could be missing.
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) == sent; })) << FramesIn(Path("capture.wav"));
  recorder->Signal(SIGINT);
  // Wait for the closing line before reading, so that the recorder is done with the file.
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());

  WavContents capture;
  ASSERT_TRUE(ReadWavFile(Path("capture.wav"), capture, error)) << error;
  ASSERT_EQ(capture.Frames(), sent);
  EXPECT_EQ(capture.sampleRate, 44100.0);
  // Comparing bytes is stricter than comparing floats: the first right sample is -0.0, which ==
  // would accept as 0.0.
  EXPECT_EQ(std::memcmp(capture.samples.data(), signal.data(), signal.size() * sizeof(float)), 0);
  // Whatever follows the signal must be silence, which includes the rest of the last cycle.
  for (size_t i = signal.size(); i < capture.samples.size(); ++i) ASSERT_EQ(capture.samples[i], 0.0f) << "sample " << i;
}

TEST_F(CaptureRoad, AVolumeSetThroughTheAudioServerReachesTheRecorderAsItsScalar) {
  StartHelper();
  auto recorder = StartRecorder(Path("capture.wav"));
  StartAudioServer({"--source", "silence"});
  // The volume is changed once the device is connected, so that each change has a recorder to
  // reach.
  ASSERT_FALSE(recorder->WaitForLine("device connected", 15s).empty());
  // These values are exact in binary, so they can be printed back as they were typed.
  for (const char* value : {"0.125", "1", "0"}) {
    const auto outcome = RunVad({"volume", value});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    ASSERT_FALSE(outcome.out.empty());
    // The space after the value matters: without it, volume 0 would also match volume 0.125.
    EXPECT_EQ(outcome.out[0].rfind(std::string("volume ") + value + " ", 0), 0u) << outcome.out[0];
    EXPECT_FALSE(recorder->WaitForLine(std::string("volume changed: ") + value, 15s).empty()) << value;
  }
  // Without a value the command reads the volume back, which must be the last one set in the loop.
  const auto shown = RunVad({"volume"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  ASSERT_FALSE(shown.out.empty());
  EXPECT_EQ(shown.out[0].rfind("volume 0 ", 0), 0u) << shown.out[0];
}

TEST_F(CaptureRoad, ARestartedRecorderGetsAudioAgainThroughThePushedEndpoint) {
  StartHelper();
  auto first = StartRecorder(Path("first.wav"));
  StartAudioServer();
  // More than 4096 frames means over eight cycles of 512, so audio is flowing and did not just
  // begin.
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("first.wav")) > 4096; }));
  first->Signal(SIGINT);
  ASSERT_FALSE(first->WaitForLine("wrote ", 15s).empty());

  // The helper and the audio server keep running; the recorder alone is new. The first one has
  // reported its file written, so the two do not overlap.
  auto second = StartRecorder(Path("second.wav"));
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("second.wav")) > 4096; })) << "no audio after the restart";
  second->Signal(SIGINT);
  ASSERT_FALSE(second->WaitForLine("wrote ", 15s).empty());
  for (const char* file : {"first.wav", "second.wav"}) {
    WavContents wav;
    std::string error;
    ASSERT_TRUE(ReadWavFile(Path(file), wav, error)) << error;
    EXPECT_TRUE(IsHostTone(wav)) << file;
  }
}

TEST_F(CaptureRoad, ARestartedAudioServerGetsTheHeldEndpointAtOnce) {
  StartHelper();
  auto recorder = StartRecorder(Path("capture.wav"));
  ASSERT_FALSE(recorder->WaitForLine("registered with the helper", 15s).empty());
  {
    auto server = StartAudioServer();
    ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 4096; }));
    // TearDown will look at this server as well, so it has to end with code 0 here.
    server->Stop();
  }
  // Read after the old server has stopped. Growth by more than 4096 frames, over eight cycles, is
  // then asked for, so that a few late ones do not pass for new audio.
  const uint64_t before = FramesIn(Path("capture.wav"));
  // The recorder registers nothing again: audio from the new instance proves that the helper
  // answered the new driver with the endpoint it held.
  StartAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > before + 4096; }));
  recorder->Signal(SIGINT);
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());
  // The two checks belong together: the line with the count must be there, and the count must not
  // be 0. The first alone would pass if the line were missing.
  EXPECT_FALSE(HasLine(*recorder, "gaps: 0;")) << "the restart shows as a gap";
  EXPECT_TRUE(HasLine(*recorder, "gaps: ")) << "the restart shows as a gap";
}

TEST_F(CaptureRoad, AHelperThatStartsAfterTheDriverIsHandled) {
  // The usual order is reversed: the server and the recorder are both up before there is a helper
  // to bring them together.
  StartAudioServer();
  auto recorder = StartRecorder(Path("capture.wav"));
  // Both the driver's request and the recorder's endpoint wait until the helper is up.
  EXPECT_EQ(FramesIn(Path("capture.wav")), 0u);
  StartHelper();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 4096; }));
  // No wait is needed, since audio has already arrived.
  EXPECT_TRUE(HasLine(*recorder, "registered with the helper"));
}

TEST_F(CaptureRoad, ARecorderKilledWithSigkillLeavesAReadableFile) {
  StartHelper();
  auto recorder = StartRecorder(Path("capture.wav"));
  StartAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 20000; }));
  // SIGKILL cannot be caught, so the recorder gets no chance to finish its file: what is on disk
  // must already be readable. TearDown accepts this signal as a deliberate end.
  recorder->Signal(SIGKILL);
  // Read the file after the process is gone, so that it no longer changes.
  recorder->Wait(10s);
  WavContents wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(Path("capture.wav"), wav, error)) << error;
  EXPECT_EQ(wav.Frames() % 512, 0u) << "a whole number of I/O cycles";
  EXPECT_TRUE(IsHostTone(wav));
}

TEST_F(CaptureRoad, ALongRecordingSwitchesToRF64PastTheLimit) {
  StartHelper();
  // 64 KiB stands in for the 4 GiB limit of a plain WAV.
  auto recorder = StartRecorder(Path("capture.wav"), {"--rf64-limit", "65536"});
  StartAudioServer();
  // A stereo float frame takes 8 bytes, so the limit of 65536 is reached at 8192 frames. 20000
  // frames are 160000 bytes, well past it.
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 20000; }));
  recorder->Signal(SIGINT);
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());
  WavContents wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(Path("capture.wav"), wav, error)) << error;
  EXPECT_TRUE(wav.isRF64);
  EXPECT_TRUE(IsHostTone(wav));
}

TEST_F(CaptureRoad, ThePlugInFolderMayHoldBrokenBundlesBesideTheDriver) {
  // The bundles must be in place before the server starts, as the test looks for their complaints
  // in the log of that one start.
  for (const auto& broken : BrokenBundleCases()) MakeBrokenBundle(plugIns_, broken.name, BROKEN_DRIVER_MODULE);
  auto server = StartAudioServer({"--hold"});
  const auto props = RunVad({"props"});
  ASSERT_EQ(props.exitCode, 0) << props.err;
  bool device = false;
  for (const auto& line : props.out) device = device || line.find("PelkinES Virtual Device") != std::string::npos;
  EXPECT_TRUE(device);
  // Stopping the server first means the log is complete when it is read.
  server->Stop();
  std::ifstream in(Path("audio-server.log"));
  std::stringstream log;
  log << in.rdbuf();
  for (const auto& broken : BrokenBundleCases()) {
    // One line per broken bundle, naming it and what is wrong with it.
    const size_t at = log.str().find(std::string(broken.name) + ".driver: ");
    // This has to be fatal: substr below would throw if it were given npos as its start.
    ASSERT_NE(at, std::string::npos) << broken.name << "\n" << log.str();
    // The line is cut from the bundle's name up to the line break, so the expected phrase cannot
    // be found in another bundle's complaint.
    const std::string line = log.str().substr(at, log.str().find('\n', at) - at);
    EXPECT_NE(line.find(broken.expected), std::string::npos) << line;
  }
  EXPECT_NE(log.str().find("loaded com.pelkines.PelkinESVirtualAudioDevice"), std::string::npos);
}

TEST_F(CaptureRoad, TheDemoPrintsABitExactSummary) {
  WavWriter writer;
  std::string error;
  std::vector<float> signal(2 * 30000);
  // The values run from -0.25 to 0.749 and repeat after 1000 samples, which is 500 stereo frames.
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i % 1000) / 1000.0f - 0.25f;
  ASSERT_TRUE(writer.Create(Path("mine.wav"), {.sampleRate = 44100.0}, error) &&
              writer.Append(signal.data(), 30000, error) && writer.Close(error));
  // The demo runs once without a WAV and once with the test's own. Nothing else is started here:
  // the demo gets the helper and the driver by path.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"demo", "--helper", HELPER_PATH, "--driver", DRIVER_BUNDLE},
        std::vector<std::string>{"demo", "--helper", HELPER_PATH, "--driver", DRIVER_BUNDLE, "--wav",
                                 Path("mine.wav")}}) {
    const auto outcome = RunVad(args);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    std::string summary;
    for (const auto& line : outcome.out) summary += line + "\n";
    EXPECT_NE(summary.find("bit-exact:        yes"), std::string::npos) << summary;
    EXPECT_NE(summary.find("0.5, 0.25 (2 of 2 seen)"), std::string::npos) << summary;
  }
}

}  // namespace

namespace {

// The quotes are part of the search, so the bare letters elsewhere in a line do not match. A
// missing selector gives an empty string, in which the callers' searches then fail.
std::string PropertyLine(const std::vector<std::string>& lines, const std::string& selector) {
  for (const auto& line : lines)
    if (line.find("'" + selector + "'") != std::string::npos) return line;
  return {};
}

TEST_F(CaptureRoad, TheDriversStorageOutlivesARestartOfTheAudioServer) {
  {
    auto server = StartAudioServer({"--hold"});
    const auto set = RunVad({"props", "--set", "2", "bxon", "0"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    const auto refused = RunVad({"props", "--set", "3", "nsrt", "12345"});
    // A selector that the driver does not have must give the same exit code as a value it refuses.
    EXPECT_EQ(RunVad({"props", "--set", "3", "qqqq", "1"}).exitCode, EX_DATAERR);
    EXPECT_EQ(refused.exitCode, EX_DATAERR) << refused.err;
    EXPECT_NE(refused.err.find("refused 'nsrt'"), std::string::npos) << refused.err;
    // The first server must be gone before the second opens the same state folder.
    server->Stop();
  }
  StartAudioServer({"--hold"});
  const auto props = RunVad({"props"});
  ASSERT_EQ(props.exitCode, 0) << props.err;
  const std::string acquired = PropertyLine(props.out, "bxon");
  EXPECT_NE(acquired.find(" 0"), std::string::npos) << acquired;
  // Without its box the driver publishes no device; acquiring it brings the device back.
  EXPECT_EQ(RunVad({"volume"}).exitCode, EX_UNAVAILABLE);
  ASSERT_EQ(RunVad({"props", "--set", "2", "bxon", "1"}).exitCode, 0);
  const auto volume = RunVad({"volume"});
  EXPECT_EQ(volume.exitCode, 0) << volume.err;
}

}  // namespace

namespace {

TEST_F(CaptureRoad, ARateChangeWhilePlayingStopsAndRestartsTheIO) {
  StartHelper();
  auto recorder = StartRecorder(Path("capture.wav"));
  StartAudioServer();
  // Audio must be flowing first, or the change would not meet a running I/O.
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 4096; }));
  const auto set = RunVad({"props", "--set", "3", "nsrt", "48000"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  // The driver asks for the change; the host performs it between I/O runs and plays on.
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(Path("audio-server.log"));
    std::stringstream log;
    log << in.rdbuf();
    return log.str().find("device rate is now 48000 Hz") != std::string::npos;
  }));
  // Counted after the log names the new rate, so the growth asked for next shows that playing went
  // on.
  const uint64_t after = FramesIn(Path("capture.wav"));
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > after + 4096; }));
  const auto props = RunVad({"props"});
  EXPECT_NE(PropertyLine(props.out, "nsrt").find("48000"), std::string::npos);
  recorder->Signal(SIGINT);
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());
  WavContents wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(Path("capture.wav"), wav, error)) << error;
  // One recorder ran throughout, so this file spans the change, and the left and right samples
  // must keep their relation on both sides of it.
  EXPECT_TRUE(IsHostTone(wav));
}

}  // namespace
