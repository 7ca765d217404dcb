// Runs the diagnostics probe (or any program) as a child process and collects what it did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct LProbeRun {
  int status = -1;  // as waitpid gives it
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Runs program with args, standard input closed, until it ends or the deadline passes (then
// it is killed and timedOut set).
LProbeRun LRunProbe(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A child left running with a pipe to its standard input and from its standard output.
class LProbeProcess {
public:
  LProbeProcess(const std::string& program, const std::vector<std::string>& args);
  ~LProbeProcess();
  LProbeProcess(const LProbeProcess&) = delete;
  LProbeProcess& operator=(const LProbeProcess&) = delete;

  // The first line of its output, or "" when none comes by the deadline.
  std::string ReadLine(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void Write(const std::string& text);
  void CloseInput();
  // waitpid status; kills it when it does not end by the deadline.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  pid_t Pid() const { return pid; }

private:
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string buffered;
  bool reaped = false;
};

// Lines of text that begin with prefix.
int LCountLines(const std::string& text, const std::string& prefix);

// A private folder removed with its content at the end of the scope.
class LScopedFolder {
public:
  LScopedFolder();
  ~LScopedFolder();
  const std::string& Path() const { return path; }

private:
  std::string path;
};
