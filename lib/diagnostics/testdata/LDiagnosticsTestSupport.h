// What the diagnostics tests share besides the process support library: how the probe (or any
// program the tests run and leave running) is started, and counting the lines of a report.
#pragma once

#include "tools/process/ChildProcess.h"
#include "tools/process/RunToEnd.h"
#include "tools/process/TempFolder.h"

#include <memory>
#include <string>
#include <vector>

using pelkin::process::ChildProcess;
using pelkin::process::Completed;
using pelkin::process::kRunTimeout;
using pelkin::process::RunToEnd;
using pelkin::process::TempFolder;

// Starts `program` with `args` and pipes to its standard input and from its standard output;
// its standard error is the test's. It ends when its input does, so letting it go closes its
// input and gives it a few seconds before it is killed: a SIGTERM would be a fault the run
// lock tests watch for. Not started (Pid() -1) when it cannot be.
std::unique_ptr<ChildProcess> LStartProbe(const std::string& program, const std::vector<std::string>& args);

// Lines of text that begin with prefix.
int LCountLines(const std::string& text, const std::string& prefix);
