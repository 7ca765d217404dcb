#include "tools/process/RunToEnd.h"

#include "tools/process/ChildProcess.h"
#include "tools/process/FileText.h"
#include "tools/process/TempFolder.h"

#include <algorithm>

namespace pelkin::process {

Completed RunToEnd(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  Completed run;
  // Standard error goes to a file of a private folder, so that a program that writes much of
  // it never blocks on a pipe nobody reads.
  TempFolder folder("pelkin-run-");
  if (!folder.Made()) {
    run.err = "cannot make a folder for the standard error";
    return run;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  ChildProcess child;
  if (!child.Start({.argv = std::move(argv),
                    .logPath = folder / "stderr",
                    .ownProcessGroup = false,
                    .stopGrace = std::chrono::milliseconds(0)},
                   run.err)) {
    return run;
  }
  run.status = child.Wait(timeout);
  if (run.status == -1) {
    run.timedOut = true;
    child.Stop(std::chrono::milliseconds(0));
    run.status = child.ExitStatus();
  }
  // A process the program started may still hold its output open; what it wrote by the
  // deadline counts.
  child.WaitForOutputEnd(left());
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.out = child.Output();
  run.err = ReadWholeFile(folder / "stderr");
  return run;
}

}  // namespace pelkin::process
