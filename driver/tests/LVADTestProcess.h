// A child process for the link tests and the stress program: its standard input and output are
// pipes, read line by line with a deadline. The child is killed and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class LVADTestProcess {
public:
  LVADTestProcess() = default;
  LVADTestProcess(const LVADTestProcess&) = delete;
  LVADTestProcess& operator=(const LVADTestProcess&) = delete;
  ~LVADTestProcess();

  // Starts `argv[0]` with the environment of this process; false when it cannot be started.
  bool Start(const std::vector<std::string>& argv);
  // The next line of output without its newline; false on the deadline or at the end.
  bool ReadLine(std::string* line, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads lines until one starts with `prefix`; that line, or "" on the deadline.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool WriteLine(const std::string& line);
  void Signal(int signal);
  // SIGKILL and reap; safe to call twice.
  void Stop();

  pid_t Pid() const { return pid; }

private:
  pid_t pid = -1;
  int inFd = -1;   // the child's standard input
  int outFd = -1;  // the child's standard output
  std::string pending;
};
