/*
 * Runs the helper and recorder programs as child processes around one private service directory.
 * The constructor publishes that directory in the environment before a child starts, so the
 * children inherit it. StartHelper has to succeed before StartRecorder, because a recorder counts
 * as started only once it prints its "registered" line.
 */
#include "driver/testing/LVADTestPeerSet.h"

#include "lib/xpc/LVADHelperProtocol.h"
#include "tools/process/Wait.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifndef PELKIN_TEST_PEERS_PATH
#error "PELKIN_TEST_PEERS_PATH names the peers program"
#endif
#ifndef PELKIN_TEST_HELPER_PATH
#error "PELKIN_TEST_HELPER_PATH names the helper program"
#endif

namespace {

// The error_code overload does not throw; if the link cannot be read the result is an empty
// string.
std::string SelfExecutable() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The real helper runs in the foreground on the private service directory, with a private
// system root, admitting this program and the peers program besides its built-in clients.
std::vector<std::string> HelperCommand(const std::string& serviceDir) {
  return {PELKIN_TEST_HELPER_PATH,
          "--foreground",
          "--trust-own-user",
          "--service-dir",
          serviceDir,
          "--system-root",
          serviceDir + "/root",
          "--allow-executable",
          SelfExecutable(),
          "--allow-executable",
          PELKIN_TEST_PEERS_PATH,
          "--log-level",
          "warning"};
}

}  // namespace

const char* LVADTestPeerSet::HelperKind() { return "PelkinESVadHelper"; }

pelkin::process::ChildProcess::Launch LVADTestPeerSet::PeerLaunch(const std::vector<std::string>& argv) {
  return {.argv = argv, .inputPipe = true, .ownProcessGroup = false, .stopGrace = std::chrono::milliseconds(0)};
}

// Members are built in declaration order, so serviceFolder must stay declared before sServiceDir,
// which copies its path.
LVADTestPeerSet::LVADTestPeerSet() : sServiceDir(serviceFolder.Path()) {
  setenv("PELKIN_XPC_SERVICE_DIR", sServiceDir.c_str(), 1);
}

// Recorders stop before the helper they registered with.
LVADTestPeerSet::~LVADTestPeerSet() {
  for (auto& recorder : recorders) recorder->Stop();
  helper.Stop();
}

bool LVADTestPeerSet::StartHelper() {
  // An empty path means there is no directory to work in, so no process is launched.
  if (sServiceDir.empty() || !helper.Start(PeerLaunch(HelperCommand(sServiceDir)))) return false;
  // The service is up once its socket exists in the directory.
  const std::filesystem::path socket = std::filesystem::path(sServiceDir) / kVADHelperServiceName;
  return pelkin::process::WaitUntil(
      [&] {
        std::error_code error;
        // While the path does not exist yet this gives false instead of throwing, and the wait
        // goes on.
        return std::filesystem::is_socket(socket, error);
      },
      std::chrono::seconds(10));
}

unsigned long LVADTestPeerSet::ReceivedCount(pelkin::process::ChildProcess& recorder) {
  unsigned long count = 0;
  if (!recorder.WriteLine("stats")) return 0;
  const std::string stats = recorder.NextLineStartingWith("stats");
  // "stats 42" gives 42; an empty or differently formed line converts no number and gives 0.
  return std::sscanf(stats.c_str(), "stats %lu", &count) == 1 ? count : 0;
}

// The set keeps ownership. The returned pointer stays valid when the vector grows, since only the
// unique_ptr moves and not the process object.
pelkin::process::ChildProcess* LVADTestPeerSet::StartRecorder(const std::vector<std::string>& options) {
  auto recorder = std::make_unique<pelkin::process::ChildProcess>();
  std::vector<std::string> command{PELKIN_TEST_PEERS_PATH, "recorder"};
  command.insert(command.end(), options.begin(), options.end());
  if (!recorder->Start(PeerLaunch(command))) return nullptr;
  if (recorder->NextLineStartingWith("registered").empty()) return nullptr;
  recorders.push_back(std::move(recorder));
  return recorders.back().get();
}
