// Misuse reports: formatted into one buffer and written with a single write(2), so that lines
// from several threads do not interleave and nothing here allocates.
#include "diagnostics.h"

#include <unistd.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pelkin::dispatch {
namespace {

void WriteLine(const char* format, va_list args) {
  char line[512];
  int prefix = std::snprintf(line, sizeof line, "dispatch: ");
  int length = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
  if (length < 0) return;
  size_t total = static_cast<size_t>(prefix) + std::min(static_cast<size_t>(length), sizeof line - prefix - 2);
  line[total++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, total);
  (void)ignored;
}

}  // namespace

void Complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
}

void Fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
  std::abort();
}

}  // namespace pelkin::dispatch
