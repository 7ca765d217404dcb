/*
 * Sets up the processes the driver talks to. The constructor makes a fresh directory and exports
 * it through the environment, StartHelper runs the helper on it, and each successful StartRecorder
 * adds a recorder registered with that helper. The order matters: the variable must be set before
 * a child starts or the driver connects, and the helper must be up before a recorder can register.
 */
#include "driver/tests/LVADTestPeerSet.h"

#include "lib/xpc/LVADHelperProtocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef PELKIN_TEST_PEERS_PATH
#error "PELKIN_TEST_PEERS_PATH names the peers program"
#endif

namespace {

#ifdef PELKIN_TEST_HELPER_PATH
std::string SelfExecutable() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}
#endif

// The real helper runs in the foreground on the private service directory, with a private
// system root, admitting this program and the peers program besides its built-in clients.
std::vector<std::string> HelperCommand(const std::string& serviceDir) {
#ifdef PELKIN_TEST_HELPER_PATH
  return {PELKIN_TEST_HELPER_PATH, "--foreground",     "--trust-own-user",     "--service-dir",          serviceDir,
          "--system-root",         serviceDir + "/root", "--allow-executable",   SelfExecutable(),
          "--allow-executable",    PELKIN_TEST_PEERS_PATH, "--log-level",        "warning"};
#else
  (void)serviceDir;
  return {PELKIN_TEST_PEERS_PATH, "helper"};
#endif
}

}  // namespace

const char* LVADTestPeerSet::HelperKind() {
#ifdef PELKIN_TEST_HELPER_PATH
  return "PelkinESVadHelper";
#else
  return "stand-in";
#endif
}

LVADTestPeerSet::LVADTestPeerSet() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelkin-driver-XXXXXX").string();
  // mkdtemp writes the final name into pattern. On failure sServiceDir stays empty, which
  // StartHelper turns into false.
  if (mkdtemp(pattern.data()) != nullptr) sServiceDir = pattern;
  setenv("PELKIN_XPC_SERVICE_DIR", sServiceDir.c_str(), 1);
}

LVADTestPeerSet::~LVADTestPeerSet() {
  // The processes are stopped before their directory is removed, so they cannot still be using it
  // or adding files.
  for (auto& recorder : recorders) recorder->Stop();
  helper.Stop();
  std::error_code ignored;
  if (!sServiceDir.empty()) std::filesystem::remove_all(sServiceDir, ignored);
}

bool LVADTestPeerSet::StartHelper() {
  if (sServiceDir.empty() || !helper.Start(HelperCommand(sServiceDir))) return false;
  // The service is up once its socket exists in the directory.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::filesystem::path socket = std::filesystem::path(sServiceDir) / kVADHelperServiceName;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code error;
    if (std::filesystem::is_socket(socket, error)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

LVADTestProcess* LVADTestPeerSet::StartRecorder(const std::vector<std::string>& options) {
  auto recorder = std::make_unique<LVADTestProcess>();
  std::vector<std::string> command{PELKIN_TEST_PEERS_PATH, "recorder"};
  command.insert(command.end(), options.begin(), options.end());
  if (!recorder->Start(command)) return nullptr;
  // Other output such as "ready" is passed over. On failure the local pointer goes out of scope,
  // and its destructor kills the child.
  if (recorder->WaitForLine("registered").empty()) return nullptr;
  recorders.push_back(std::move(recorder));
  // Borrowed: recorders owns the process, and the address stays valid as the vector grows because
  // the elements are unique_ptrs.
  return recorders.back().get();
}
