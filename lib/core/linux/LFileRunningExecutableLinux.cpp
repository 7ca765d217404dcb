// The running program's file on Linux: the kernel's link for it in /proc.
#include <unistd.h>

#include "lib/core/LFile.h"
#include "lib/core/LFileSearchPath.h"

void LFileGetRunningExecutablePath(char* out) {
  ssize_t n = readlink("/proc/self/exe", out, kLFilePathMaxLength);
  out[n > 0 ? size_t(n) : 0] = 0;
}
