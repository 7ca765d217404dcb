/*
 * Runs a child process with pipes on its standard input and output. Start spawns it, WriteLine
 * feeds its input, and ReadLine cuts its output into lines, with WaitForLine built on top. Stop,
 * which the destructor also calls, kills the child and closes the pipes.
 */
#include "driver/tests/LVADTestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

LVADTestProcess::~LVADTestProcess() { Stop(); }

bool LVADTestProcess::Start(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec matters here: a child that inherited the write end of its own input would never
  // see that input end.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. With out[1] still open here, reading would never reach end
  // of file after the child exits.
  close(in[0]);
  close(out[1]);
  if (failed != 0) {
    pid = -1;
    close(in[1]);
    close(out[0]);
    return false;
  }
  inFd = in[1];
  outFd = out[0];
  return true;
}

bool LVADTestProcess::ReadLine(std::string* line, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // One read may bring "ready", a newline and "regis": this call returns "ready", and "regis"
    // stays in pending until its newline arrives. Text without a final newline is never returned.
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      *line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return true;
    }
    if (outFd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{outFd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(outFd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

std::string LVADTestProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string line;
  for (;;) {
    // Each read gets only the time left, so skipped lines, which are lost, do not extend the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadLine(&line, left)) return "";
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  }
}

bool LVADTestProcess::WriteLine(const std::string& line) {
  if (inFd < 0) return false;
  const std::string text = line + "\n";
  return write(inFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void LVADTestProcess::Signal(int signal) {
  // Without the test, a pid of -1 would signal every process this user may signal.
  if (pid > 0) kill(pid, signal);
}

void LVADTestProcess::Stop() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status = 0;
    // Reaping leaves no zombie, and the pid of -1 set afterwards makes a second Stop harmless.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  inFd = outFd = -1;
}
