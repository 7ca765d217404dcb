#include "lib/core/LRunCommandLineProcess.h"

#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {
// The core-dump flag of a wait status; a status is "success" only with everything else 0.
constexpr int kCoreDumpFlag = 0x80;
}  // namespace

bool RunCommandLineProcess(const char* commandLine) {
  if (commandLine == nullptr) return false;
  int status = std::system(commandLine);
  return status != -1 && (status & ~kCoreDumpFlag) == 0;
}

bool LRunProgramAndWait(const char* program, const char* const* argv) {
  if (program == nullptr || argv == nullptr || argv[0] == nullptr) return false;
  pid_t pid = 0;
  // posix_spawn takes char* const*; it does not change the strings.
  if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (status & ~kCoreDumpFlag) == 0;
}
