#include "lib/core/LRunCommandLineProcess.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// The core-dump flag of a wait status; a status is "success" only with everything else 0.
constexpr int kCoreDumpFlag = 0x80;
// How often a command that keeps its output open is checked for having ended.
constexpr int kExitPollMs = 50;

std::atomic<LCommandLineReporter> gReporter{nullptr};

void Append(LCommandLineResult* result, const char* bytes, size_t count) {
  const size_t room = kLCommandOutputMaxBytes - result->sOutput.size();
  if (count > room) {
    result->bOutputCut = true;
    count = room;
  }
  result->sOutput.append(bytes, count);
}

// Reads what the pipe holds now; false at end of file or on an error.
bool Drain(int fd, LCommandLineResult* result) {
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      Append(result, buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

void Record(int status, LCommandLineResult* result) {
  if (WIFEXITED(status)) {
    result->bExited = true;
    result->nStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->nStatus = WTERMSIG(status);
  }
}

}  // namespace

void LSetCommandLineReporter(LCommandLineReporter reporter) { gReporter = reporter; }

bool RunCommandLineProcess(const char* commandLine) {
  if (commandLine == nullptr) return false;
  if (LCommandLineReporter reporter = gReporter.load()) {
    LCommandLineResult result = LRunCommandLineCaptured(commandLine);
    reporter(commandLine, result);
    return result.Succeeded();
  }
  int status = std::system(commandLine);
  return status != -1 && (status & ~kCoreDumpFlag) == 0;
}

LCommandLineResult LRunCommandLineCaptured(const char* commandLine) {
  LCommandLineResult result;
  if (commandLine == nullptr) return result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies without close-on-exec; the pipe's own descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  const char* argv[] = {"sh", "-c", commandLine, nullptr};
  pid_t pid = 0;
  // posix_spawn takes char* const*; it does not change the strings.
  int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  result.bStarted = true;

  // Read until the output ends; once the shell has ended, only what is already there, since a
  // program it left in the background may hold the pipe open for ever.
  bool open = true;
  int status = 0;
  for (;;) {
    if (open) {
      pollfd fd{pipeFds[0], POLLIN, 0};
      if (::poll(&fd, 1, kExitPollMs) > 0) open = Drain(pipeFds[0], &result);
    }
    pid_t done = ::waitpid(pid, &status, open ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ::close(pipeFds[0]);
      return result;
    }
  }
  if (open) Drain(pipeFds[0], &result);
  ::close(pipeFds[0]);
  Record(status, &result);
  return result;
}

bool LRunProgramAndWait(const char* program, const char* const* argv) {
  if (program == nullptr || argv == nullptr || argv[0] == nullptr) return false;
  pid_t pid = 0;
  // posix_spawn takes char* const*; it does not change the strings.
  if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (status & ~kCoreDumpFlag) == 0;
}
