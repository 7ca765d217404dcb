// RunToEnd: one program run to its end, for a test that looks at everything it did: its
// status, its whole standard output and standard error, and how long it took. A program that
// outlives the deadline is killed, and the run says so.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelkin::process {

// The default deadline of a run.
inline constexpr std::chrono::milliseconds kRunTimeout{20000};

struct Completed {
  int status = -1;        // as waitpid gives it; -1 when the program could not be started
  bool timedOut = false;  // killed at the deadline
  std::string out;        // standard output, byte for byte (lines cut at kMaxLineBytes)
  std::string err;        // standard error; why it could not be started, when it could not
  std::chrono::milliseconds elapsed{0};
};

// Runs `program` (a path) with `args`, its standard input /dev/null, in this process's group
// (a Ctrl-C ends both), until it has ended and its output has closed, or `timeout` has passed.
Completed RunToEnd(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = kRunTimeout);

}  // namespace pelkin::process
