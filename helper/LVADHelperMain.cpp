// The helper's main function: builds the broker and the server, listens on the helper's
// service and runs until the service manager (or a terminal) stops it with SIGTERM or SIGINT.
#include "helper/LVADDriverInstaller.h"
#include "helper/LVADHelperInfo.h"
#include "helper/LVADHelperLog.h"
#include "helper/LVADHelperOptions.h"
#include "helper/LVADHelperXPCServer.h"
#include "helper/LVADServiceManager.h"
#include "helper/LXPCServer.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <CoreFoundation/CFRunLoop.h>
#include <xpc/xpc.h>

#include <signal.h>
#include <sys/resource.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace {

// Blocked in every thread (threads made later inherit the mask), and taken by one thread
// that stops the main run loop.
void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void StartStopSignalThread(sigset_t set) {
  std::thread([set] {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    LVADLog(LVADLogLevel::Notice, "signal %d: stopping", signal);
    CFRunLoopStop(CFRunLoopGetMain());
  }).detach();
}

// The requirement from the built-in programs and the command line. False when a program
// named on the command line cannot be trusted (an operator's mistake worth stopping for).
bool BuildRequirement(const LVADHelperOptions& options, LXPCPeerRequirement* requirement) {
  if (!options.bOnlyAllowed) {
    for (const std::string& path : LVADDefaultAllowedExecutables()) {
      // A built-in client that is simply not installed is no news; one that is there but
      // cannot be trusted is.
      std::string why;
      if (::access(path.c_str(), F_OK) == 0 && !LXPCIsTrustedExecutable(path.c_str(), &why)) {
        LVADLog(LVADLogLevel::Warning, "built-in client %s not admitted: %s", path.c_str(), why.c_str());
      }
      requirement->arExecutables.push_back(path);
    }
  }
  for (const std::string& path : options.arAllowedExecutables) {
    std::string why;
    if (!LXPCIsTrustedExecutable(path.c_str(), &why)) {
      LVADLog(LVADLogLevel::Error, "cannot admit %s: %s", path.c_str(), why.c_str());
      return false;
    }
    LVADLog(LVADLogLevel::Notice, "requirement widened: admitting %s", path.c_str());
    requirement->arExecutables.push_back(path);
  }
  requirement->arUsers = options.arAllowedUsers;
  for (uid_t uid : requirement->arUsers) LVADLog(LVADLogLevel::Notice, "requirement narrowed: admitting user %u", uid);
  return true;
}

// Every peer holds a descriptor or more while it is checked and served; the per-user and
// in-flight caps bound them, and this limit leaves room beyond those bounds. The unit sets
// the same figure (LimitNOFILE), so this only matters for a helper started by hand.
constexpr rlim_t kHelperDescriptorLimit = 16384;

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted =
      limit.rlim_max == RLIM_INFINITY ? kHelperDescriptorLimit : std::min(limit.rlim_max, kHelperDescriptorLimit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) LVADLog(LVADLogLevel::Warning, "cannot raise the descriptor limit");
}

}  // namespace

int main(int argc, char** argv) {
  LVADHelperOptions options;
  switch (LVADParseHelperOptions(argc, argv, &options)) {
    case LVADParseOutcome::ExitSuccess:
      return EX_OK;
    case LVADParseOutcome::ExitUsage:
      return EX_USAGE;
    case LVADParseOutcome::Run:
      break;
  }
  LVADSetLogLevel(options.eLogLevel);

  sigset_t stopSignals;
  BlockStopSignals(&stopSignals);

  if (!options.sServiceDirectory.empty()) xpc_set_service_directory(options.sServiceDirectory.c_str());
  LVADInstallerSettings installer;
  if (!options.sSystemRoot.empty()) installer.sSystemRoot = options.sSystemRoot;
  if (!options.sAudioServerProcess.empty()) installer.sAudioServerProcess = options.sAudioServerProcess;
  if (!options.sAudioServerUnit.empty()) installer.sAudioServerUnit = options.sAudioServerUnit;
  if (!LVADSetInstallerSettings(installer)) {
    LVADLog(LVADLogLevel::Error, "unusable installer settings: root %s, audio server %s, unit %s",
            installer.sSystemRoot.c_str(), installer.sAudioServerProcess.c_str(), installer.sAudioServerUnit.c_str());
    return EX_CONFIG;
  }
  LXPCPeerRequirement requirement;
  if (!BuildRequirement(options, &requirement)) return EX_CONFIG;
  RaiseDescriptorLimit();
  if (options.bTestPidfdByPid) xpc_testing_use_socket_pidfd(false);
  LVADLog(LVADLogLevel::Info, "peers are identified by %s",
          xpc_peer_pidfd_from_socket() ? "the process handle their socket gives (SO_PEERPIDFD)"
                                       : "pid and start time (a kernel without SO_PEERPIDFD)");

  LVADRolePolicy roles(options.roles, geteuid());
  if (options.roles.bAdmitOwnUser) {
    LVADLog(LVADLogLevel::Notice, "roles widened: user %u holds every role (a test or demo run)",
            static_cast<unsigned>(geteuid()));
  }
  for (const std::string& line : roles.Describe()) LVADLog(LVADLogLevel::Info, "role %s", line.c_str());

  auto* broker = new LVADHelperXPCServer();
  broker->SetRolePolicy(std::move(roles));
  auto* server = new LXPCServer(broker, true);
  broker->pServer = server;
  server->SetPeerRequirement(std::move(requirement));
  server->AddKeys(arVADHelperTxKeys, true);
  server->AddKeys(arVADHelperRxKeys, false);

  StartStopSignalThread(stopSignals);
  bool listened = server->RunMachService(kVADHelperServiceName, [] {
    LVADLog(LVADLogLevel::Info, "%s %s serving %s in %s", kVADHelperProgramName, kVADHelperVersion,
            kVADHelperServiceName, xpc_get_service_directory());
    LVADNotifyServiceReady((std::string("Serving ") + kVADHelperServiceName).c_str());
  });
  int status = EX_OK;
  if (!listened) {
    LVADLog(LVADLogLevel::Error, "cannot listen on %s in %s (taken by another instance, or no access)",
            kVADHelperServiceName, xpc_get_service_directory());
    status = EX_UNAVAILABLE;
  } else if (server->ListenerFailed()) {
    status = EX_SOFTWARE;
  }
  LVADNotifyServiceStopping();

  delete server;
  delete broker;
  LVADLog(LVADLogLevel::Info, "stopped");
  return status;
}
