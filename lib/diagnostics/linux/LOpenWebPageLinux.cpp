// Opening a URL with the desktop's opener: xdg-open started with an argument vector, so that
// the URL is exactly one argument whatever it holds; the call waits for the opener, which
// hands the URL to the user's browser (bringing it to the front) and returns.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "lib/diagnostics/LBugReport.h"

extern char** environ;

bool LOpenWebPage(const char* address) {
  char url[kLBugReportTextSize];
  if (!_LWebPageURL(address, url)) return false;
  char* argv[] = {const_cast<char*>(kLWebPageOpener), url, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, kLWebPageOpener, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
