// The helper's command line.
//
// Run by the service manager, the helper serves the system service directory and admits only
// the programs of its build-time requirement; the deployment may name the users and groups
// that hold its roles. For tests and demos run without root, --foreground lets the command
// line name a private service directory, widen the requirement and give the helper's own
// user every role; every widening is explicit and is logged at start.
#pragma once

#include "helper/LVADHelperLog.h"
#include "helper/LVADHelperRoles.h"

#include <sys/types.h>

#include <string>
#include <vector>

struct LVADHelperOptions {
  bool bForeground = false;
  std::string sServiceDirectory;                  // empty: the transport's default
  std::vector<std::string> arAllowedExecutables;  // added to the built-in requirement
  std::vector<uid_t> arAllowedUsers;              // empty: any user
  bool bOnlyAllowed = false;                      // drop the built-in programs, keep only those given
  std::string sSystemRoot;                        // empty: the installer's default
  std::string sAudioServerProcess;                // empty: the built-in restart targets
  std::string sAudioServerUnit;
  LVADLogLevel eLogLevel = LVADLogLevel::Info;
  // Who holds the roles. The user and groups are the deployment's settings; admitting the
  // helper's own user needs --foreground.
  LVADRoleSettings roles;
  // Tests only: identify peers by pid and start time even where the kernel gives pidfds.
  bool bTestPidfdByPid = false;
};

enum class LVADParseOutcome { Run, ExitSuccess, ExitUsage };

// Parses argv; on ExitSuccess (--help, --version) the text has been printed to standard
// output, on ExitUsage the error to standard error.
LVADParseOutcome LVADParseHelperOptions(int argc, char** argv, LVADHelperOptions* options);

// The programs the helper admits when nothing widens its requirement.
std::vector<std::string> LVADDefaultAllowedExecutables();
