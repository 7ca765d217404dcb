#include "tools/vad/pulse/testing/PrivatePulseServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// Variables through which the caller's own sound server or configuration could leak in.
bool IsPrivateVariable(const char* entry) {
  static const char* const kNames[] = {"PULSE_", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "HOME=", "PIPEWIRE_"};
  for (const char* name : kNames)
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  return false;
}

struct Argv {
  explicit Argv(const std::vector<std::string>& strings) {
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

}  // namespace

PrivatePulseServer::~PrivatePulseServer() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string PrivatePulseServer::MissingTools() {
  for (const char* tool : {"pulseaudio", "pactl", "paplay"})
    if (!OnPath(tool)) return tool;
  return {};
}

bool PrivatePulseServer::MakeFolder(std::string& error) {
  if (!folder_.empty()) return true;
  const auto base = std::filesystem::temp_directory_path() / "vad-pulse-XXXXXX";
  std::string pattern = base.string();
  if (!mkdtemp(pattern.data())) {
    error = "cannot make a private folder: " + std::string(std::strerror(errno));
    return false;
  }
  folder_ = pattern;
  std::filesystem::create_directories(folder_ + "/run/pulse");
  std::filesystem::create_directories(folder_ + "/state");
  std::filesystem::create_directories(folder_ + "/config");
  std::filesystem::permissions(folder_ + "/run", std::filesystem::perms::owner_all);
  const bool written = WriteFile(folder_ + "/daemon.conf", "") &&
                       WriteFile(folder_ + "/client.conf", "autospawn = no\n") &&
                       WriteFile(folder_ + "/default.pa",
                                 "load-module module-native-protocol-unix\n"
                                 "load-module module-null-sink sink_name=fixture_output\n"
                                 "set-default-sink fixture_output\n");
  if (!written) error = "cannot write the daemon's configuration in " + folder_;
  return written;
}

std::vector<std::string> PrivatePulseServer::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!IsPrivateVariable(*e)) env.emplace_back(*e);
  env.push_back("HOME=" + folder_);
  env.push_back("XDG_RUNTIME_DIR=" + folder_ + "/run");
  env.push_back("XDG_CONFIG_HOME=" + folder_ + "/config");
  env.push_back("PULSE_RUNTIME_PATH=" + folder_ + "/run/pulse");
  env.push_back("PULSE_STATE_PATH=" + folder_ + "/state");
  env.push_back("PULSE_CONFIG=" + folder_ + "/daemon.conf");
  env.push_back("PULSE_CLIENTCONFIG=" + folder_ + "/client.conf");
  env.push_back("PULSE_SERVER=" + Address());
  return env;
}

std::string PrivatePulseServer::Address() const { return "unix:" + folder_ + "/run/pulse/native"; }

std::string PrivatePulseServer::Log() const {
  std::ifstream in(folder_ + "/daemon.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PrivatePulseServer::Start(std::string& error, double timeoutSeconds) {
  if (pid_ > 0) return true;
  if (!MakeFolder(error)) return false;
  const std::vector<std::string> args = {"pulseaudio",       "-n",
                                         "--daemonize=no",   "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--realtime=no",
                                         "--high-priority=no", "--log-target=stderr",
                                         "-F",               folder_ + "/default.pa"};
  const auto env = Environment();
  Argv argv(args), envp(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ + "/daemon.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.pointers.data(), envp.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    error = "cannot run pulseaudio: " + std::string(std::strerror(spawned));
    return false;
  }

  // Up once its socket accepts a connection; given up when the daemon exits or time runs out.
  const std::string socketPath = folder_ + "/run/pulse/native";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "pulseaudio exited at start; its log ends with:\n" + Log();
      return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "pulseaudio did not open its socket within " + std::to_string(timeoutSeconds) + " s; its log:\n" + Log();
  Kill();
  return false;
}

void PrivatePulseServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PrivatePulseServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A daemon that ignores the request is killed after a while rather than waited on forever.
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
}

PrivatePulseServer::Result PrivatePulseServer::Run(const std::vector<std::string>& argvStrings) const {
  Result result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  const auto env = Environment();
  Argv argv(argvStrings), envp(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, argv.pointers[0], &actions, nullptr, argv.pointers.data(), envp.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    result.output = "cannot run " + argvStrings[0] + ": " + std::strerror(spawned);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}
