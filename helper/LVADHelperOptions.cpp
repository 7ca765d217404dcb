#include "helper/LVADHelperOptions.h"

#include "helper/LVADHelperInfo.h"

#include <CLI/CLI.hpp>

#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifndef PELKIN_HELPER_DEFAULT_CLIENTS
#define PELKIN_HELPER_DEFAULT_CLIENTS "/usr/bin/vad"
#endif

namespace {

// A user by name or by number.
bool ParseUser(const std::string& text, uid_t* uid) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (!text.empty() && end != nullptr && *end == '\0' && value < static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    *uid = static_cast<uid_t>(value);
    return true;
  }
  const passwd* entry = getpwnam(text.c_str());
  if (entry == nullptr) return false;
  *uid = entry->pw_uid;
  return true;
}

std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = list; ; ++p) {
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
  CLI::App app{"The privileged helper of the PelkinES virtual audio device: brokers the recorder's endpoint to "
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
  app.add_option("--system-root", options->sSystemRoot, "Root folder under which drivers are installed (needs --foreground)");
  app.add_option("--audio-server-process", options->sAudioServerProcess,
                 "Process name that a restart of the audio server signals (needs --foreground)");
  app.add_option("--audio-server-unit", options->sAudioServerUnit,
                 "Service unit of the audio server (needs --foreground)");
  app.add_option("--log-level", logLevel, "error, warning, notice, info or debug (default info)");
  app.add_option("--print-plist", plist, "Print the embedded property list and exit: launchd or info")
      ->check(CLI::IsMember({"launchd", "info"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);
    return LVADParseOutcome::ExitSuccess;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return LVADParseOutcome::ExitUsage;
  }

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
  for (const std::string& user : users) {
    uid_t uid;
    if (!ParseUser(user, &uid)) return usage("unknown user '" + user + "'");
    options->arAllowedUsers.push_back(uid);
  }
  bool widens = !options->sServiceDirectory.empty() || !options->arAllowedExecutables.empty() ||
                options->bOnlyAllowed || !options->arAllowedUsers.empty() || !options->sSystemRoot.empty() ||
                !options->sAudioServerProcess.empty() || !options->sAudioServerUnit.empty();
  if (widens && !options->bForeground) {
    return usage("--service-dir, --allow-*, --only-allowed, --system-root and --audio-server-* need --foreground");
  }
  if (options->bOnlyAllowed && options->arAllowedExecutables.empty()) {
    return usage("--only-allowed needs at least one --allow-executable");
  }
  return LVADParseOutcome::Run;
}
