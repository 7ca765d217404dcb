/*
 * Spawns a program with its standard output on a pipe, which a reader thread splits into lines
 * under a mutex. Waiting callers scan those lines and are woken as more arrive or the output ends.
 * The process itself is followed separately by polling waitpid, and once it is reaped its pid is
 * not signalled again.
 */
#include "tools/vad/demo/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ChildProcess::~ChildProcess() {
  Stop();
  // The reader returns only at the pipe's end, so the child is stopped first; destroying a
  // joinable thread would terminate the program.
  if (reader_.joinable()) reader_.join();
}

bool ChildProcess::Start(const Launch& launch, std::string& error) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so the child keeps standard output while both
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (!launch.logPath.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, launch.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 makes the child the leader of a new group numbered by its own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& extra : launch.extraEnvironment) {
    // The name keeps its "=", so "AB=1" replaces "AB=0" but leaves "ABC=2" alone.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(extra);
  }
  std::vector<char*> argv, envp;
  for (const auto& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // These pointers borrow from `environment`, so it must be complete before they are taken.
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const int result = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent held this end open, the reader would never see the end of the output.
  close(pipeFds[1]);
  if (result != 0) {
    close(pipeFds[0]);
    pid_ = -1;
    // posix_spawn returns the error number itself, so `result` is used and not errno.
    error = "cannot start " + launch.argv[0] + ": " + std::strerror(result);
    return false;
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { ReadOutput(fd); });
  return true;
}

void ChildProcess::ReadOutput(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // A read may stop mid-line: "ab\ncd" yields "ab" and leaves "cd" for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // Output that ends without a newline still counts as a line.
  if (!pending.empty()) lines_.push_back(pending);
  outputEnded_ = true;
  changed_.notify_all();
}

std::string ChildProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                      const std::function<bool()>& interrupted) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Lines are only ever appended, so the scan resumes here and no line is tested twice.
  size_t checked = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (lines_[checked].find(text) != std::string::npos) return lines_[checked];
    // Tested after the scan, so a match in the child's last output is still found.
    if (outputEnded_ || std::chrono::steady_clock::now() >= deadline) return {};
    if (interrupted) {
      // Unlocked so that the reader can go on adding lines during the callback.
      lock.unlock();
      const bool stop = interrupted();
      lock.lock();
      if (stop) return {};
    }
    // The short limit keeps `interrupted` and the deadline polled even when no output comes.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ChildProcess::Signal(int signal) {
  // After reaping, the system may give the pid to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    const pid_t got = waitpid(pid_, &status_, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      break;
    }
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(5000);
  }
  return status_;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  // A zero timeout makes a single waitpid attempt, which also reaps a child that has just ended
  // and stores its status.
  return Wait(std::chrono::milliseconds(0)) == -1;
}

void ChildProcess::Stop() {
  if (pid_ <= 0 || reaped_) return;
  Signal(SIGTERM);
  if (Wait(std::chrono::seconds(5)) == -1) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}
