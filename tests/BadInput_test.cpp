// Bad input gets one clear line and a sysexits code, and leaves the rest working.
#include "tests/CaptureRoad.h"

#include "tools/vad/control/ControlClient.h"
#include "tools/vad/control/ControlProtocol.h"
#include "tools/vad/host/testdata/BrokenBundles.h"
#include "tools/vad/wav/WavWriter.h"

#include <sysexits.h>

#include <filesystem>
#include <fstream>

namespace {

// Each sample is 0.125, since the callers depend on format and length alone. The steps are joined
// by &&, so the first failure ends the chain and error holds that step's message. A failed ASSERT
// leaves just this helper; the calling test goes on.
void WriteWav(const std::string& path, double rate, uint16_t channels, uint64_t frames) {
  WavWriter writer;
  std::string error;
  std::vector<float> samples(frames * channels, 0.125f);
  ASSERT_TRUE(writer.Create(path, {.sampleRate = rate, .channels = channels}, error) &&
              writer.Append(samples.data(), frames, error) && writer.Close(error))
      << error;
}

TEST_F(CaptureRoad, BadInputGetsOneClearLineAndItsExitCode) {
  WriteWav(Path("mono.wav"), 22050.0, 1, 1000);
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // command reads it.
  std::ofstream(Path("text.wav")) << "not a sound file";
  const std::string onlyBroken = Path("broken-only");
  // A folder that exists but holds nothing loadable must be told apart from a folder that is
  // missing.
  MakeBrokenBundle(onlyBroken, "NullFactory", BROKEN_DRIVER_MODULE);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* phrase;
  };
  // No server runs in this test, so a plain volume ends as unavailable. Volume 1.5 must still be a
  // usage error, which needs the argument checked before the server is missed.
  const Case cases[] = {
      {{"audio-server", "--plugins", plugIns_, "--wav", Path("missing.wav")}, EX_NOINPUT, "cannot open"},
      {{"audio-server", "--plugins", plugIns_, "--wav", Path("text.wav")}, EX_DATAERR, "not a readable WAV"},
      {{"audio-server", "--plugins", plugIns_, "--wav", Path("mono.wav")}, EX_DATAERR, "1 channel(s) at 22050 Hz"},
      {{"audio-server", "--plugins", Path("nowhere")}, EX_NOINPUT, "no plug-in folder"},
      {{"audio-server", "--plugins", onlyBroken}, EX_UNAVAILABLE, "could be loaded"},
      {{"audio-server", "--period", "5"}, EX_USAGE, "--period"},
      {{"audio-server", "--source", "radio", "--plugins", plugIns_}, EX_USAGE, "unknown source 'radio'"},
      {{"record", Path("no/such/folder/x.wav")}, EX_CANTCREAT, "cannot create"},
      {{"record"}, EX_USAGE, "FILE is required"},
      {{"volume"}, EX_UNAVAILABLE, "not running"},
      {{"volume", "1.5"}, EX_USAGE, "not in range"},
      {{"props"}, EX_UNAVAILABLE, "not running"},
      {{"demo", "--wav", Path("missing.wav")}, EX_NOINPUT, "cannot open"},
      {{"demo", "--wav", Path("mono.wav")}, EX_DATAERR, "convert it first"},
      {{"demo", "--helper", Path("no-helper")}, EX_UNAVAILABLE, "no helper program"},
      {{"no-such-command"}, EX_USAGE, "no-such-command"},
  };
  for (const auto& c : cases) {
    const auto outcome = RunVad(c.args);
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    // EXPECT lets the remaining cases run after a mismatch; the joined command line tells which
    // case failed.
    EXPECT_EQ(outcome.exitCode, c.exitCode) << shown << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.phrase), std::string::npos) << shown << "\n" << outcome.err;
  }
  for (const char* command : {"audio-server", "record", "volume", "props", "demo"}) {
    const auto help = RunVad({command, "--help"});
    EXPECT_EQ(help.exitCode, 0) << command;
    bool usage = false;
    // Help must come on standard output, which is what out holds. Searching backwards from
    // position 0 matches at the start of the line alone.
    for (const auto& line : help.out)
      usage = usage || (line.rfind("Usage:", 0) == 0 && line.find(command) != std::string::npos);
    EXPECT_TRUE(usage) << command;
  }
}

TEST_F(CaptureRoad, ABadWavAskedOfARunningAudioServerLeavesItServing) {
  WriteWav(Path("mono.wav"), 44100.0, 1, 1000);
  WriteWav(Path("good.wav"), 44100.0, 2, 5000);
  auto server = StartAudioServer({"--hold"});
  ControlClient client;
  std::string error;
  // The good file comes last, on the same client and server, so its success shows that the two
  // refusals did no lasting harm.
  for (const auto& [file, ok] :
       {std::pair{Path("mono.wav"), false}, std::pair{Path("missing.wav"), false}, std::pair{Path("good.wav"), true}}) {
    xpc_object_t play = ControlClient::Request(kControlOpPlay);
    xpc_dictionary_set_string(play, kControlKeyWav, file.c_str());
    // Cleared in each round, or text left by an earlier refusal could satisfy the check for a
    // message.
    error.clear();
    xpc_object_t reply = client.Call(play, 5000, error);
    EXPECT_EQ(reply != nullptr, ok) << file << ": " << error;
    if (!ok) {
      EXPECT_FALSE(error.empty());
    }
    if (reply != nullptr) xpc_release(reply);
  }
  // Playback runs in whole cycles of 512 frames: 5000 frames need ten of them, hence 5120. A
  // missing reply counts as not yet, and the wait asks again.
  EXPECT_TRUE(WaitUntil([&] {
    xpc_object_t status = client.Call(ControlClient::Request(kControlOpStatus), 5000, error);
    if (status == nullptr) return false;
    const bool played = xpc_dictionary_get_bool(status, kControlKeyFinished) &&
                        xpc_dictionary_get_uint64(status, kControlKeyFrames) == 5120;
    xpc_release(status);
    return played;
  })) << error;
  EXPECT_TRUE(server->Running());
}

}  // namespace
