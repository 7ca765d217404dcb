/*
 * Starts a program with posix_spawn, collects its output over pipes and reaps it, killing it when
 * a deadline passes. LRunProbe does this in one call, draining both pipes until they end and then
 * waiting on the same deadline. LProbeProcess keeps the child between calls, so that a test can
 * read, write, close the input and wait in turn. Both rest on Spawn and WaitUntil.
 */
#include "lib/diagnostics/LDiagnosticsTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int in, int out, int err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the copies, so the child keeps these while the O_CLOEXEC pipe
  // ends they came from close at exec.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// Asks waitpid before looking at the clock, so a child that has already ended keeps its own status
// even when the deadline is past.
int WaitUntil(pid_t pid, Clock::time_point deadline, bool* timedOut) {
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (timedOut != nullptr) *timedOut = true;
      return status;
    }
    // A pidfd becomes readable when the child ends.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(left > 0 ? left : 0));
      close(pidfd);
    }
  }
}

}  // namespace

LProbeRun LRunProbe(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds deadline) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  const auto end = start + deadline;
  pid_t pid = Spawn(program, args, -1, out[1], err[1]);
  // While the parent held a write end, read would never report end of file and the loop below
  // would run to the deadline.
  close(out[1]);
  close(err[1]);
  LProbeRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fd.fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fd.fd);
        // poll skips negative descriptors, so -1 takes an ended pipe out of the polling and of the
        // closing below.
        fd.fd = -1;
        --open;
        continue;
      }
      (fd.fd == out[0] ? run.out : run.err).append(buffer, static_cast<size_t>(got));
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  run.status = WaitUntil(pid, end, &run.timedOut);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return run;
}

LProbeProcess::LProbeProcess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see that
  // input end after CloseInput.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid = Spawn(program, args, in[0], out[1], 2);
  close(in[0]);
  close(out[1]);
  input = in[1];
  output = out[0];
}

LProbeProcess::~LProbeProcess() {
  // Ending the input first lets a child that reads to end of file exit by itself before Wait's
  // five seconds run out.
  CloseInput();
  if (output >= 0) close(output);
  if (!reaped) Wait(std::chrono::seconds(5));
}

// Text read past a newline stays in buffered for the next call: a chunk "16\nchi" returns "16" and
// leaves "chi". An empty line, the deadline and the end of the output all return "".
std::string LProbeProcess::ReadLine(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    size_t newline = buffered.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered.substr(0, newline);
      buffered.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return "";
    pollfd ready{output, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[256];
    ssize_t got = read(output, chunk, sizeof chunk);
    if (got <= 0) return "";
    buffered.append(chunk, static_cast<size_t>(got));
  }
}

void LProbeProcess::Write(const std::string& text) {
  ssize_t ignored = write(input, text.data(), text.size());
  (void)ignored;
}

void LProbeProcess::CloseInput() {
  if (input >= 0) close(input);
  input = -1;
}

int LProbeProcess::Wait(std::chrono::milliseconds deadline) {
  // Keeps the destructor from waiting again for a pid already collected.
  reaped = true;
  return WaitUntil(pid, Clock::now() + deadline, nullptr);
}

// Compares at line starts: "a\nab\nb" with prefix "a" is tested at 0, 2 and 5 and gives 2. A final
// newline adds no line.
int LCountLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
    start = end + 1;
  }
  return count;
}

LScopedFolder::LScopedFolder() {
  char pattern[] = "/tmp/pelkin_diag_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so pattern must be a writable array.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path = pattern;
}

LScopedFolder::~LScopedFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

#include "lib/diagnostics/LHangDetector.h"

// The test programs' own run lock, under the driver's file name.
LHangDetector gLHangDetector("_PelkinESVADPlugin_rl_%s", "PelkinESVADPlugin");
