// vad audio-server: the audio server host, with its control service.
#include "tools/vad/commands/CommandSupport.h"
#include "tools/vad/control/ControlProtocol.h"
#include "tools/vad/host/AudioServerHost.h"
#include "tools/vad/host/ControlService.h"
#include "tools/vad/sources/BuiltInSources.h"

#include "helper/LVADDriverInstaller.h"

#include <sys/prctl.h>

#include <filesystem>
#include <unistd.h>
#include <memory>

namespace {

struct AudioServerOptions {
  std::string plugIns = DefaultPlugInFolder();
  std::string state = DefaultStateFolder();
  std::string source = "tone";
  std::string wav;
  std::string deviceUID;
  uint32_t period = 512;
  double rate = 0;
  std::string processName = kVADAudioServerProcessName;
  bool hold = false;
  bool verbose = false;
};

// The kernel keeps 15 bytes of a process name, and killall compares the full name only when it
// is shorter than that; the helper's restart passes the name to killall in a fixed command line.
constexpr size_t kLongestProcessName = 14;

bool IsProcessNameUsable(const std::string& name) {
  if (name.empty() || name.size() > kLongestProcessName || name[0] == '-') return false;
  for (char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::unique_ptr<AudioSource> MakeSource(const std::string& name, const std::string& wav, std::string& description,
                                        std::string& error) {
  auto source = MakeAudioSource(name, wav, error);
  description = name == "wav" ? wav : name;
  return source;
}

// A WAV that cannot be opened is missing input, one of the wrong format bad data; a sound
// server that cannot be reached is a service that is unavailable.
int SourceFailureCode(const std::string& sourceName, const std::string& error) {
  if (sourceName == "pulse") return EX_UNAVAILABLE;
  return error.find("cannot open") != std::string::npos ? EX_NOINPUT : EX_DATAERR;
}

int RunAudioServer(const AudioServerOptions& options) {
  const char* self = "audio-server";
  // The name by which the helper's restart finds this process, and nothing else: the recorder
  // and the other tools are `vad` too.
  if (!IsProcessNameUsable(options.processName))
    return Fail(self, EX_USAGE,
                "--process-name takes 1 to " + std::to_string(kLongestProcessName) +
                    " letters, digits, '.', '-' or '_', not starting with '-'");
  if (prctl(PR_SET_NAME, options.processName.c_str(), 0, 0, 0) != 0)
    std::fprintf(stderr, "vad audio-server: cannot name the process %s; a restart by name will not find it\n",
                 options.processName.c_str());
  std::error_code code;
  if (!std::filesystem::is_directory(options.plugIns, code))
    return Fail(self, EX_NOINPUT, "no plug-in folder " + options.plugIns + "; give one with --plugins DIR");

  AudioServerHost host({options.plugIns, options.state, options.period, options.deviceUID, options.verbose});
  if (host.LoadPlugIns() == 0)
    return Fail(self, EX_UNAVAILABLE, "no driver in " + options.plugIns + " could be loaded (see above)");
  ControlService control(host, MakeSource);
  std::string error;
  if (!control.Start(error)) return Fail(self, EX_UNAVAILABLE, error);

  const std::string sourceName = options.wav.empty() ? options.source : "wav";
  std::string description;
  auto source = MakeSource(sourceName, options.wav, description, error);
  if (source == nullptr) return Fail(self, EX_USAGE, error);

  if (!host.ChooseDevice(error)) {
    // A driver whose box is not acquired publishes no device; it is still served, so that
    // its box can be acquired (`vad props --set 2 bxon 1`) and played into afterwards.
    std::fprintf(stderr, "vad audio-server: %s; serving the drivers' properties until a device appears\n",
                 error.c_str());
  } else {
    if (options.rate != 0 && options.rate != host.Device().nominalRate && !host.SetNominalRate(options.rate, error))
      return Fail(self, EX_USAGE, error);
    // A rate change takes effect through the configuration change the driver asks for.
    for (int i = 0; i < 100 && options.rate != 0 && host.Device().nominalRate != options.rate; ++i) usleep(10000);
    const DeviceFacts device = host.Device();
    if (options.hold) {
      // Checked now so that a bad file is reported at once, played later on request.
      if (!source->Open(device.nominalRate, options.period, error))
        return Fail(self, SourceFailureCode(sourceName, error), error);
      source->Close();
    } else if (!host.Play(std::move(source), description, error)) {
      return Fail(self, SourceFailureCode(sourceName, error), error);
    }
    std::fprintf(stderr, "vad audio-server: device \"%s\" at %.0f Hz, period %u frames, %s\n", device.name.c_str(),
                 device.nominalRate, options.period,
                 options.hold ? "waiting for a play request" : ("playing " + description).c_str());
  }
  std::fprintf(stderr, "vad audio-server: control service %s/%s, process %s (pid %d; Ctrl-C to stop)\n",
               xpc_get_service_directory(), kControlServiceName, options.processName.c_str(),
               static_cast<int>(getpid()));
  std::fflush(stderr);
  while (WaitForStopSignal(1000) == 0) {}
  host.StopPlaying();
  std::fprintf(stderr, "vad audio-server: stopped\n");
  return EX_OK;
}

}  // namespace

void AddAudioServerCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<AudioServerOptions>();
  CLI::App* cmd = app.add_subcommand("audio-server",
                                     "Host the driver bundles of the plug-in folder and play a source "
                                     "into the device until Ctrl-C");
  cmd->add_option("--plugins", options->plugIns, "Plug-in folder holding *.driver bundles")->capture_default_str();
  cmd->add_option("--state", options->state, "Folder for the drivers' storage")->capture_default_str();
  cmd->add_option("--source", options->source, std::string("Where the audio comes from: ") + AudioSourceNames())
      ->capture_default_str();
  cmd->add_option("--wav", options->wav, "WAV file to play (implies --source wav)");
  cmd->add_option("--period", options->period, "I/O period in frames")
      ->check(CLI::Range(16u, 8192u))
      ->capture_default_str();
  cmd->add_option("--rate", options->rate, "Set the device's nominal sample rate first")
      ->check(CLI::IsMember({44100.0, 48000.0}));
  cmd->add_option("--device", options->deviceUID, "UID of the device to play into (default: the first one)");
  cmd->add_option("--process-name", options->processName,
                  "Process name, which the helper's restart signals (a private run gives the helper the same one)")
      ->capture_default_str();
  cmd->add_flag("--hold", options->hold, "Start I/O only when a control client asks to play");
  cmd->add_flag("-v,--verbose", options->verbose, "Log every property change the drivers announce");
  cmd->callback([options, &exitCode] { exitCode = RunAudioServer(*options); });
}
