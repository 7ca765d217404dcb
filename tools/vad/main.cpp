// vad: the tools around the virtual audio device. Each subcommand lives in commands/.
#include "tools/vad/commands/CommandSupport.h"

#include <cstdio>

int main(int argc, char** argv) {
  // Stop signals are waited for: caught from here on and read with WaitForStopSignal.
  CatchStopSignals();
  int exitCode = EX_OK;
  CLI::App app{
      "vad: run the virtual audio device's audio server host, record what it plays, and show the whole "
      "capture road with `vad demo`"};
  app.set_version_flag("--version", std::string("vad ") + PELKIN_VERSION, "Show the version and exit");
  app.require_subcommand(1);
  // `vad help [COMMAND]`, as many tools offer beside --help.
  std::string helpTopic;
  CLI::App* help = app.add_subcommand("help", "Show the commands, or the options of COMMAND");
  help->add_option("COMMAND", helpTopic, "Command to explain");
  help->callback([&] {
    if (helpTopic.empty()) {
      std::fputs(app.help().c_str(), stdout);
      return;
    }
    CLI::App* topic = nullptr;
    try {
      topic = app.get_subcommand(helpTopic);
    } catch (const CLI::OptionNotFound&) {}
    if (topic == nullptr || topic == help) {
      std::fprintf(stderr, "vad: unknown command '%s'; run `vad help` for the list\n", helpTopic.c_str());
      exitCode = EX_USAGE;
      return;
    }
    std::fputs(topic->help().c_str(), stdout);
  });
  AddAudioServerCommand(app, exitCode);
  AddRecordCommand(app, exitCode);
  AddVolumeCommand(app, exitCode);
  AddPropsCommand(app, exitCode);
  AddDemoCommand(app, exitCode);
  AddInstallCommand(app, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& e) {
    // A word that names no subcommand ends up here as "a subcommand is required".
    if (argc > 1 && argv[1][0] != '-' && app.get_subcommands().empty()) {
      std::fprintf(stderr, "vad: unknown command '%s'; run `vad --help` for the list\n", argv[1]);
      return EX_USAGE;
    }
    return app.exit(e) == 0 ? EX_OK : EX_USAGE;
  } catch (const CLI::ParseError& e) {
    // --help and friends end with 0; every other parse error is a usage error.
    return app.exit(e) == 0 ? EX_OK : EX_USAGE;
  }
  return exitCode;
}
