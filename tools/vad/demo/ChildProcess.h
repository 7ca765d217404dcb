// A child program started with posix_spawn: its output lines are collected by a reader thread
// and can be waited for; it is stopped by SIGTERM (then SIGKILL) when the object goes.
//
// Children start with an empty signal mask whatever the parent blocks, and in a process group
// of their own, so that a Ctrl-C on the terminal reaches only the parent, which stops them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
public:
  struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> extraEnvironment;  // "NAME=value", added to the parent's
    std::string logPath;                        // stderr goes here ("" = the parent's stderr)
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool Start(const Launch& launch, std::string& error);
  // Waits until an output line contains `text`, the child ends, `deadline` passes or
  // `interrupted` says to give up. The line found, or "" when none.
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                          const std::function<bool()>& interrupted = {});
  std::vector<std::string> Lines();
  // Sends a signal; harmless after the child has ended.
  void Signal(int signal);
  // Waits for the end; the exit status in the form of waitpid, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout);
  // SIGTERM, a grace period, then SIGKILL.
  void Stop();
  bool Running();
  // The waitpid status once the child has been reaped, else -1.
  int ExitStatus() const { return reaped_ ? status_ : -1; }
  pid_t Pid() const { return pid_; }

private:
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
};
