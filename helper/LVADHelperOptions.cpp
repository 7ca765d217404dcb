/*
 * Turns the command line into LVADHelperOptions in two passes. CLI11 first writes most values
 * straight into the caller's struct and a few into local variables; the code after the parse then
 * converts those and refuses settings that need --foreground. The outcome tells main whether to
 * run or which exit status to give. The options are fit for use only when it is Run, since a
 * failed parse can leave them half filled.
 */
#include "helper/LVADHelperOptions.h"

#include "helper/LVADHelperInfo.h"
#include "lib/core/LUserAccounts.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifndef PELKIN_HELPER_DEFAULT_CLIENTS
#define PELKIN_HELPER_DEFAULT_CLIENTS "/usr/bin/vad"
#endif

namespace {

// Empty parts are dropped, so "/a::/b:" gives "/a" and "/b". The terminator closes a part as a
// colon does, which keeps the last one without a second push after the loop. `list` must not be
// null.
std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = list;; ++p) {
    if (*p == ':' || *p == '\0') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return parts;
}

}  // namespace

std::vector<std::string> LVADDefaultAllowedExecutables() { return SplitList(PELKIN_HELPER_DEFAULT_CLIENTS); }

LVADParseOutcome LVADParseHelperOptions(int argc, char** argv, LVADHelperOptions* options) {
  CLI::App app{
      "The privileged helper of the PelkinES virtual audio device: brokers the recorder's endpoint to "
      "the driver and installs driver bundles.",
      kVADHelperProgramName};
  app.set_version_flag("--version", std::string(kVADHelperProgramName) + " " + kVADHelperVersion);

  std::string logLevel;
  std::string plist;
  std::vector<std::string> users;
  app.add_flag("--foreground", options->bForeground,
               "Run from a terminal or a test: allows the options below that change where and whom it serves");
  app.add_option("--service-dir", options->sServiceDirectory, "Folder of the service sockets (needs --foreground)");
  app.add_option("--allow-executable", options->arAllowedExecutables,
                 "Also admit peers running this program (absolute path; needs --foreground)");
  app.add_flag("--only-allowed", options->bOnlyAllowed,
               "Admit only the programs given with --allow-executable (needs --foreground)");
  app.add_option("--allow-user", users, "Admit only peers run by these users, by name or number (needs --foreground)");
  app.add_option("--system-root", options->sSystemRoot,
                 "Root folder under which drivers are installed (needs --foreground)");
  app.add_option("--audio-server-process", options->sAudioServerProcess,
                 "Process name that a restart of the audio server signals (needs --foreground)");
  app.add_option("--audio-server-unit", options->sAudioServerUnit,
                 "Service unit of the audio server (needs --foreground)");
  // This user and the two groups below are not part of the `widens` test, so a deployment can set
  // them without --foreground.
  app.add_option("--audio-server-user", options->roles.sAudioServerUser,
                 "The audio server's user, which may ask for the recorder's endpoint (name or number)")
      ->capture_default_str();
  app.add_option("--recorder-group", options->roles.sRecorderGroup,
                 "Group whose members may register a recorder's endpoint (name or number)")
      ->capture_default_str();
  app.add_option("--admin-group", options->roles.sAdministratorGroup,
                 "Group whose members may install drivers (name or number)")
      ->capture_default_str();
  app.add_flag("--trust-own-user", options->roles.bAdmitOwnUser,
               "Give the helper's own user every role, for a test or demo run as one user (needs --foreground)");
  // The empty group name keeps this option out of the help text.
  app.add_flag("--test-pidfd-by-pid", options->bTestPidfdByPid,
               "Identify peers as on kernels without SO_PEERPIDFD (tests; needs --foreground)")
      ->group("");
  app.add_option("--log-level", logLevel, "error, warning, notice, info or debug (default info)");
  app.add_option("--print-plist", plist, "Print the embedded property list and exit: launchd or info")
      ->check(CLI::IsMember({"launchd", "info"}));

  // CLI::Success derives from ParseError, so it has to be caught first; otherwise --help and
  // --version would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);
    return LVADParseOutcome::ExitSuccess;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return LVADParseOutcome::ExitUsage;
  }

  // Comes before the checks below, so printing needs no --foreground. IsMember has let through
  // just the two names, so whatever is not "launchd" is "info".
  if (!plist.empty()) {
    std::fputs(plist == "launchd" ? kVADHelperLaunchdPlist : kVADHelperInfoPlist, stdout);
    return LVADParseOutcome::ExitSuccess;
  }
  auto usage = [](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kVADHelperProgramName, text.c_str());
    return LVADParseOutcome::ExitUsage;
  };
  if (!logLevel.empty() && !LVADParseLogLevel(logLevel.c_str(), &options->eLogLevel)) {
    return usage("unknown log level '" + logLevel + "'");
  }
  // An unknown name ends the parse instead of being skipped: an empty arAllowedUsers means any
  // user, so skipping the sole name given would lift the restriction.
  for (const std::string& user : users) {
    uid_t uid;
    if (!LResolveUser(user, &uid)) return usage("unknown user '" + user + "'");
    options->arAllowedUsers.push_back(uid);
  }
  // Looks at the resulting values, not at which options were typed. --allow-user counts as well,
  // although it narrows the requirement.
  bool widens = !options->sServiceDirectory.empty() || !options->arAllowedExecutables.empty() ||
                options->bOnlyAllowed || !options->arAllowedUsers.empty() || !options->sSystemRoot.empty() ||
                !options->sAudioServerProcess.empty() || !options->sAudioServerUnit.empty() ||
                options->roles.bAdmitOwnUser || options->bTestPidfdByPid;
  if (widens && !options->bForeground) {
    return usage(
        "--service-dir, --allow-*, --only-allowed, --system-root, --audio-server-process, "
        "--audio-server-unit and --trust-own-user need --foreground");
  }
  // BuildRequirement leaves out the built-in programs under this flag, so without an added one the
  // requirement would list no program.
  if (options->bOnlyAllowed && options->arAllowedExecutables.empty()) {
    return usage("--only-allowed needs at least one --allow-executable");
  }
  return LVADParseOutcome::Run;
}
