// Runs a call that may hang, crash or take all memory in a child process, so that the test
// survives to say which: whether it returned within the deadline, the text it returned, and how
// far the child's peak resident size grew during it. For the host's and the WAV reader's tests.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

struct ChildOutcome {
  bool finished = false;   // returned and exited cleanly before the deadline
  std::string report;      // the text the call returned
  long peakGrowthKiB = 0;  // ru_maxrss after the call less ru_maxrss before it
};

template <class Call>
ChildOutcome RunInChild(Call&& call, std::chrono::milliseconds deadline) {
  ChildOutcome outcome;
  int fds[2];
  if (pipe(fds) != 0) return outcome;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return outcome;
  }
  if (pid == 0) {
    close(fds[0]);
    struct rusage before {
    }, after{};
    getrusage(RUSAGE_SELF, &before);
    std::string report;
    try {
      report = call();
    } catch (...) {
      _exit(2);  // never back into the test framework from a child
    }
    getrusage(RUSAGE_SELF, &after);
    const std::string message = std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + report;
    (void)!write(fds[1], message.data(), message.size());
    _exit(0);
  }
  close(fds[1]);
  std::string received;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  const bool timedOut = std::chrono::steady_clock::now() >= end;
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t line = received.find('\n');
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || line == std::string::npos) return outcome;
  outcome.finished = true;
  outcome.peakGrowthKiB = std::stol(received.substr(0, line));
  outcome.report = received.substr(line + 1);
  return outcome;
}
