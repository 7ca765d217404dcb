// Runs the tests' helper program (LThreadsTestHelper.cpp) as a child process: started with an
// argument vector, its standard output read line by line, its exit status collected. A child
// still running when the object goes is killed.
#pragma once

#include "tools/process/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <string>
#include <vector>

namespace lthreads_test {

class ChildProgram {
public:
  ChildProgram(std::initializer_list<std::string> arguments) {
    std::vector<std::string> all{PELKIN_LTHREADS_HELPER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    child.Start({.argv = all, .ownProcessGroup = false, .stopGrace = std::chrono::milliseconds(0)});
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t Pid() const { return child.Pid(); }

  // The next line the child wrote, without its newline; empty when it wrote none within ms.
  std::string ReadLine(int ms = 30000) { return child.NextLine(std::chrono::milliseconds(ms)); }

  // The exit code; 128 + the signal for a killed child; -1 when it could not be waited for.
  int Wait() { return child.WaitExitCode(std::chrono::minutes(5)); }

  void Kill() { child.Signal(SIGKILL); }

private:
  pelkin::process::ChildProcess child;
};

}  // namespace lthreads_test
