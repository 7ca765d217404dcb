// What the helper's tests share: the process support library, and the way they start the
// helper and its clients.
#pragma once

#include "tools/process/ProcessSupport.h"

#include <chrono>
#include <string>
#include <vector>

using pelkin::process::ChildProcess;
using pelkin::process::CountOccurrences;
using pelkin::process::CountOpenDescriptors;
using pelkin::process::FileContains;
using pelkin::process::MakeTempFolder;
using pelkin::process::ReadWholeFile;
using pelkin::process::ResidentKilobytes;
using pelkin::process::TempFolder;
using pelkin::process::WaitUntil;

// A child of the helper's tests: argv[0] (a path) with extra environment entries "NAME=value",
// its standard input and output pipes, its standard error appended to `stderrPath` when given.
// It stays in the test's process group and is killed at once when the test lets it go: a test
// that wants a clean end asks for it and waits.
inline ChildProcess::Launch HelperTestLaunch(std::vector<std::string> argv, std::vector<std::string> env = {},
                                             std::string stderrPath = "") {
  return {.argv = std::move(argv),
          .extraEnvironment = std::move(env),
          .logPath = std::move(stderrPath),
          .inputPipe = true,
          .ownProcessGroup = false,
          .stopGrace = std::chrono::milliseconds(0)};
}
