// The stress program's name for a peer process (driver/stress), kept until it moves to
// ChildProcess: a child with pipes to its input and output that is killed at once when it goes,
// and whose WaitForLine takes lines until one starts with the prefix. The tests use
// ChildProcess itself.
#pragma once

#include "tools/process/ChildProcess.h"

#include <chrono>
#include <string>
#include <vector>

class LVADTestProcess : public pelkin::process::ChildProcess {
public:
  static Launch PeerLaunch(const std::vector<std::string>& argv) {
    return {.argv = argv, .inputPipe = true, .ownProcessGroup = false, .stopGrace = std::chrono::milliseconds(0)};
  }
  bool Start(const std::vector<std::string>& argv) { return ChildProcess::Start(PeerLaunch(argv)); }
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return NextLineStartingWith(prefix, deadline);
  }
};
