/*
 * Runs a sound server as child processes in a private folder and runs client tools against it.
 * Start makes the folder, spawns the programs in order of dependence and polls their sockets
 * before going on. Paths, environment and address all derive from folder_, so it must exist before
 * anything is spawned or run. pids_ holds the children not yet reaped: Spawn adds to it, while
 * Kill, Stop and a failed wait take from it, and its being non-empty is what counts as running.
 */
#include "tools/vad/pulse/testing/PrivatePulseServer.h"

#include <algorithm>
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

// Tries each PATH directory in turn for an entry the caller may execute. Empty PATH entries are
// skipped, and an unset PATH falls back to the two usual folders.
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
  // Names ending in "=" match that one variable; those ending in "_" match a whole family, so
  // "PULSE_" drops both PULSE_SERVER and PULSE_SINK.
  static const char* const kNames[] = {"PULSE_", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",          "XDG_STATE_HOME=",
                                       "HOME=",  "PIPEWIRE_",        "DBUS_SESSION_BUS_ADDRESS=", "WIREPLUMBER_"};
  for (const char* name : kNames)
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  return false;
}

// A null-terminated pointer array as posix_spawn takes it. The pointers lead into the caller's
// strings, so that vector must outlive this object and stay unchanged; a temporary would leave
// them dangling.
struct Argv {
  explicit Argv(const std::vector<std::string>& strings) {
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

}  // namespace

const char* SoundServerName(SoundServerKind kind) {
  return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

PrivatePulseServer::~PrivatePulseServer() {
  // The programs must be gone before the folder is removed, since they still write their log and
  // state there.
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string PrivatePulseServer::MissingTools(SoundServerKind kind) {
  const std::vector<const char*> tools =
      kind == SoundServerKind::PipeWire
          ? std::vector<const char*>{"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon",
                                     "pactl",    "paplay",      "pw-play"}
          : std::vector<const char*>{"pulseaudio", "pactl", "paplay"};
  for (const char* tool : tools)
    if (!OnPath(tool)) return tool;
  return {};
}

bool PrivatePulseServer::MakeFolder(std::string& error) {
  // The folder outlives Stop and Kill, so a later Start reuses it and the socket keeps its path.
  if (!folder_.empty()) return true;
  const auto base = std::filesystem::temp_directory_path() / "vad-pulse-XXXXXX";
  std::string pattern = base.string();
  // mkdtemp writes the chosen name over the X's in place, hence the mutable string, which
  // afterwards holds the real path.
  if (!mkdtemp(pattern.data())) {
    error = "cannot make a private folder: " + std::string(std::strerror(errno));
    return false;
  }
  folder_ = pattern;
  std::filesystem::create_directories(folder_ + "/run/pulse");
  std::filesystem::create_directories(folder_ + "/state");
  std::filesystem::create_directories(folder_ + "/config");
  std::filesystem::permissions(folder_ + "/run", std::filesystem::perms::owner_all);
  // The empty daemon.conf stands in for the user's and the system's, leaving the built-in
  // defaults. With autospawn off, a client run while the server is down fails instead of starting
  // another one.
  const bool written = WriteFile(folder_ + "/daemon.conf", "") &&
                       WriteFile(folder_ + "/client.conf", "autospawn = no\n") &&
                       WriteFile(folder_ + "/default.pa",
                                 "load-module module-native-protocol-unix\n"
                                 "load-module module-null-sink sink_name=fixture_output\n"
                                 "set-default-sink fixture_output\n");
  // PipeWire runs its graph at one rate and resamples streams of another; allowed to follow the
  // device's usual rates, it plays each at its own, so that the audio arrives bit for bit.
  std::filesystem::create_directories(folder_ + "/config/pipewire/pipewire.conf.d");
  const bool rates = WriteFile(folder_ + "/config/pipewire/pipewire.conf.d/rates.conf",
                               "context.properties = {\n"
                               "  default.clock.rate = 48000\n"
                               "  default.clock.allowed-rates = [ 44100 48000 ]\n"
                               "}\n");
  if (!written || !rates) error = "cannot write the server's configuration in " + folder_;
  return written && rates;
}

std::vector<std::string> PrivatePulseServer::Environment() const {
  // Inherited entries are filtered before the private ones are added, so no name appears twice and
  // no old value can win over the new one.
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
  // Lets pactl and paplay find this server without being given an address.
  env.push_back("PULSE_SERVER=" + Address());
  if (kind_ == SoundServerKind::PipeWire) {
    env.push_back("XDG_STATE_HOME=" + folder_ + "/state");
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + folder_ + "/run");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/run/bus");
  }
  return env;
}

std::string PrivatePulseServer::Address() const { return "unix:" + folder_ + "/run/pulse/native"; }

// Every program and every restart appends to the same log, so the text may include earlier runs.
// It is empty when nothing has been logged yet.
std::string PrivatePulseServer::Log() const {
  std::ifstream in(folder_ + "/daemon.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PrivatePulseServer::Spawn(const std::vector<std::string>& args, std::string& error) {
  const auto env = Environment();
  // envp points into env, which therefore has to stay alive until the spawn call returns.
  Argv argv(args), envp(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ + "/daemon.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so standard output is already the log when
  // standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.pointers.data(), envp.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (spawned != 0) {
    error = "cannot run " + args[0] + ": " + std::strerror(spawned);
    return false;
  }
  pids_.push_back(pid);
  return true;
}

// Up once the socket accepts a connection; given up when a program of the server exits or
// time runs out.
bool PrivatePulseServer::WaitForSocket(const std::string& socketPath, double timeoutSeconds, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Every program is checked on each round, not just the newest: the bus may die while the wait
    // is for PipeWire's socket.
    for (pid_t pid : pids_) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // waitpid has reaped this process, so its number may be reused; it must leave the list
        // before Kill signals the rest. The erase upsets the loop's iterators, which is harmless
        // only because the function returns from here.
        pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
        error = std::string(SoundServerName(kind_)) + " exited at start; its log ends with:\n" + Log();
        Kill();
        return false;
      }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a successful connection counts. A socket file left by a killed server still exists, but
    // connecting to it is refused.
    const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = socketPath + " did not open within " + std::to_string(timeoutSeconds) + " s; the log:\n" + Log();
  Kill();
  return false;
}

bool PrivatePulseServer::Start(std::string& error, double timeoutSeconds) {
  // Already running: a second Start changes nothing.
  if (!pids_.empty()) return true;
  if (!MakeFolder(error)) return false;
  if (kind_ == SoundServerKind::PulseAudio) {
    return Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                  "--high-priority=no", "--log-target=stderr", "-F", folder_ + "/default.pa"},
                 error) &&
           WaitForSocket(folder_ + "/run/pulse/native", timeoutSeconds, error);
  }
  // PipeWire: the bus first (WirePlumber needs one), then the graph, its session manager,
  // which links streams to sinks, and the PulseAudio service. The null sink is made through
  // that service as any client would, and made the default output.
  std::filesystem::remove(folder_ + "/run/bus");
  // The chain stops at the first failure, and each socket is awaited before the program that needs
  // it is started. WirePlumber opens no socket to wait on, so its readiness shows only in the
  // retried commands below.
  const bool up =
      Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + folder_ + "/run/bus"},
            error) &&
      WaitForSocket(folder_ + "/run/bus", timeoutSeconds, error) && Spawn({"pipewire"}, error) &&
      WaitForSocket(folder_ + "/run/pipewire-0", timeoutSeconds, error) && Spawn({"wireplumber"}, error) &&
      Spawn({"pipewire-pulse"}, error) && WaitForSocket(folder_ + "/run/pulse/native", timeoutSeconds, error);
  if (!up) return false;
  // The PulseAudio service takes connections before the graph behind it is ready, and then
  // answers "Not supported", to the sink's making and, for a moment after it, to naming the new
  // sink: ask again until the session manager has caught up, within the start's time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // Runs the command at least once, even with no time left, and returns the last attempt, whose
  // output then goes into the error message.
  auto untilDone = [&](const std::vector<std::string>& command) {
    Result result = Run(command);
    while (result.exitCode != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      result = Run(command);
    }
    return result;
  };
  const Result sink = untilDone({"pactl", "load-module", "module-null-sink", "sink_name=fixture_output"});
  // Without a sink the second command is skipped; the default Result has exit code -1, so the
  // check below fails either way.
  const Result preferred = sink.exitCode == 0 ? untilDone({"pactl", "set-default-sink", "fixture_output"}) : Result{};
  if (sink.exitCode != 0 || preferred.exitCode != 0) {
    error = "PipeWire's PulseAudio service did not make the fixture's sink: " + sink.output + preferred.output;
    Kill();
    return false;
  }
  return true;
}

// Waiting after each SIGKILL reaps the child and makes sure it is gone on return, so that a new
// server can take over the socket path. With no programs it does nothing.
void PrivatePulseServer::Kill() {
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
  }
  pids_.clear();
}

void PrivatePulseServer::Stop() {
  // Last started first; a program that ignores the request is killed after a while rather
  // than waited on forever.
  while (!pids_.empty()) {
    const pid_t pid = pids_.back();
    kill(pid, SIGTERM);
    bool ended = false;
    // 250 polls 20 ms apart give each program about 5 seconds, so the four of PipeWire can take
    // about 20 in the worst case.
    for (int i = 0; i < 250 && !ended; ++i) {
      ended = waitpid(pid, nullptr, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pids_.pop_back();
  }
}

PrivatePulseServer::Result PrivatePulseServer::Run(const std::vector<std::string>& argvStrings) const {
  Result result;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copies made as its
  // standard output and error, since dup2 clears the flag on those. On failure the exit code stays
  // -1.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  const auto env = Environment();
  Argv argv(argvStrings), envp(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t child = -1;
  const int spawned =
      posix_spawnp(&child, argv.pointers[0], &actions, nullptr, argv.pointers.data(), envp.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before reading; while it is open the pipe never
  // reports its end and the loop below would hang.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    result.output = "cannot run " + argvStrings[0] + ": " + std::strerror(spawned);
    return result;
  }
  // Reads to the end before waiting for the child. The other way round, a tool that fills the pipe
  // would block on writing while this waits for it to exit.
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
  // A signal may interrupt the wait, which is then repeated so that the child is reaped and status
  // is filled in.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  // A tool ended by a signal has no exit code, so the result keeps its -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}
