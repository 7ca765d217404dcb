// vad demo: see demo/Demo.h.
#include "tools/vad/commands/CommandSupport.h"
#include "tools/vad/demo/Demo.h"

#include <filesystem>
#include <memory>

namespace {

// Where the build puts the helper and the driver bundle, beside or near this program.
std::string BesideSelf(const std::string& relative) {
  std::error_code code;
  // On success the path is taken from the program's own folder, whatever the working folder:
  // /opt/p/bin/vad with "../bundles/D.driver" gives /opt/p/bundles/D.driver. If the link cannot be
  // read, self is empty and `relative` comes back without a folder before it.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", code);
  return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace

void AddDemoCommand(CLI::App& app, int& exitCode) {
  // CLI11 writes into these options while parsing, after this function has returned; the
  // callback's copy of the pointer keeps them alive until then.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* cmd = app.add_subcommand("demo",
                                     "Run helper, audio server and recorder in a private folder, play a signal "
                                     "through the device, change the volume and check the capture bit for bit");
  cmd->add_option("--wav", options->wav, "Play this stereo 44100/48000 Hz WAV file instead of the built-in signal");
  cmd->add_option("--seconds", options->seconds, "Length of the built-in signal")
      ->check(CLI::Range(0.1, 60.0))
      ->capture_default_str();
  cmd->add_option("--helper", options->helperPath, "The helper daemon's program (default: beside vad)");
  cmd->add_option("--driver", options->driverPath, "The driver bundle (default: the build's bundles folder)");
  cmd->add_option("--folder", options->folder, "Run in this folder instead of a new private one");
  cmd->add_flag("--keep", options->keep, "Keep the folder with the logs, the signal and the capture");
  cmd->callback([options, &exitCode] {
    // The defaults are filled in after parsing and in a copy, so a path the user gave is passed on
    // as typed.
    DemoOptions run = *options;
    if (run.helperPath.empty()) run.helperPath = BesideSelf("PelkinESVadHelper");
    if (run.driverPath.empty()) run.driverPath = BesideSelf("../bundles/PelkinESVirtualAudioDevice.driver");
    exitCode = RunDemo(run);
  });
}
