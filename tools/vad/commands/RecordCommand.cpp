// vad record FILE.wav: the reference recorder.
#include "tools/vad/commands/CommandSupport.h"
#include "tools/vad/control/ControlClient.h"
#include "tools/vad/control/ControlProtocol.h"
#include "tools/vad/record/Recorder.h"

#include "helper/LVADHelperRoles.h"
#include "lib/core/LUserAccounts.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <unistd.h>

namespace {

struct RecordOptions {
  std::string file;
  double seconds = 0;
  double rate = 0;
  uint64_t rf64Limit = 0;  // hidden: tests reach the RF64 switch with a small limit
  std::string audioServerUser = kVADDefaultAudioServerUser;
};

// The device's rate, asked of the audio server; 0 when it does not answer.
double AskDeviceRate() {
  ControlClient client;
  std::string error;
  xpc_object_t reply = client.Call(ControlClient::Request(kControlOpStatus), 1000, error);
  if (reply == nullptr) return 0;
  const double rate = xpc_dictionary_get_double(reply, kControlKeyRate);
  xpc_release(reply);
  return rate;
}

std::string Meter(float peak) {
  const double db = peak > 0 ? 20.0 * std::log10(peak) : -120.0;
  const int width = 20;
  const int filled = std::clamp(static_cast<int>((db + 60.0) / 60.0 * width), 0, width);
  char text[64];
  std::snprintf(text, sizeof text, "[%s%s] %6.1f dBFS", std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(width - filled), ' ').c_str(), db);
  return text;
}

int RunRecord(const RecordOptions& options) {
  const char* self = "record";
  double rate = options.rate;
  if (rate == 0) rate = AskDeviceRate();
  if (rate == 0) rate = 44100.0;

  Recorder recorder(stdout);
  uid_t audioServer = 0;
  if (LResolveUser(options.audioServerUser, &audioServer)) recorder.AdmitAudioServerUser(audioServer);
  std::string error;
  WavWriter::Options wav{.sampleRate = rate, .channels = 2};
  if (options.rf64Limit != 0) wav.riffSizeLimit = options.rf64Limit;
  if (!recorder.CreateFile(options.file, wav, error)) return Fail(self, EX_CANTCREAT, error + "; choose a writable path");
  if (!recorder.Register(error)) return Fail(self, EX_UNAVAILABLE, error);
  recorder.Log("recording to %s at %.0f Hz (Ctrl-C to stop)", options.file.c_str(), rate);

  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  auto lastLine = start;
  bool connected = false, warnedHelper = false;
  for (;;) {
    const int signal = WaitForStopSignal(terminal ? 100 : 50);
    if (signal != 0) break;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (options.seconds > 0 && elapsed >= options.seconds) break;
    if (recorder.Refused()) break;
    if (!connected && recorder.DeviceConnected()) {
      connected = true;
      recorder.Log("device connected");
    }
    if (!warnedHelper && !recorder.Registered() && elapsed > 3.0) {
      warnedHelper = true;
      recorder.Log("waiting for the helper (%s in %s); it will be reached when it starts", kVADHelperServiceName,
                   xpc_get_service_directory());
    }
    if (terminal) {
      const auto stats = recorder.GetStats();
      std::printf("\r%02d:%02d  %10llu frames  %s ", static_cast<int>(elapsed) / 60, static_cast<int>(elapsed) % 60,
                  static_cast<unsigned long long>(stats.frames), Meter(recorder.TakePeak()).c_str());
      std::fflush(stdout);
    } else if (now - lastLine >= std::chrono::seconds(1)) {
      lastLine = now;
      const auto stats = recorder.GetStats();
      recorder.Log("elapsed %.0f s, %llu frames, level %s", elapsed, static_cast<unsigned long long>(stats.frames),
                   Meter(recorder.TakePeak()).c_str());
    }
  }
  if (terminal) std::printf("\n");
  const bool finished = recorder.Finish(error);
  const auto stats = recorder.GetStats();
  recorder.Log("received %llu frames (%.3f s) in %llu messages; gaps: %llu%s", static_cast<unsigned long long>(stats.frames),
               static_cast<double>(stats.frames) / rate, static_cast<unsigned long long>(stats.messages),
               static_cast<unsigned long long>(stats.gaps),
               stats.gaps ? (", longest " + std::to_string(static_cast<long>(stats.longestGapMs)) + " ms").c_str() : "");
  if (stats.badMessages) recorder.Log("ignored %llu malformed audio messages", static_cast<unsigned long long>(stats.badMessages));
  if (!finished) return Fail(self, EX_IOERR, error);
  if (recorder.Refused()) {
    return Fail(self, EX_NOPERM, std::string("the helper does not let this user record the system's audio; ask for "
                                             "membership of the recording group (") + kVADDefaultRecorderGroup + " by default)");
  }
  recorder.Log("wrote %s", options.file.c_str());
  return EX_OK;
}

}  // namespace

void AddRecordCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<RecordOptions>();
  CLI::App* cmd = app.add_subcommand("record", "Receive the device's audio and volume changes and write a 32-bit float "
                                               "stereo WAV file, until Ctrl-C or --seconds");
  cmd->add_option("FILE", options->file, "WAV file to write")->required();
  cmd->add_option("--seconds", options->seconds, "Stop after this many seconds")->check(CLI::PositiveNumber);
  cmd->add_option("--rate", options->rate, "Sample rate of the file (default: ask the audio server, else 44100)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--audio-server-user", options->audioServerUser,
                  "The audio server's user, whose driver may connect (besides root and you)")
      ->capture_default_str();
  cmd->add_option("--rf64-limit", options->rf64Limit, "Largest plain-WAV RIFF size before switching to RF64")
      ->group("");
  cmd->callback([options, &exitCode] { exitCode = RunRecord(*options); });
}
