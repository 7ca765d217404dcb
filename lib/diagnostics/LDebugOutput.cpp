/*
 * Writes printf-style debug text to standard error through a fixed stack buffer; fault reports are
 * formatted into a local string that is dropped on return.
 */
#include "lib/diagnostics/LDebugOutput.h"

#include <cstdarg>
#include <cstdio>

void OutputDebugStringF(const char* format, ...) {
  char line[kLDebugOutputSize];
  va_list args;
  va_start(args, format);
  // Text past 511 characters is cut; no newline is added.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stderr);
  std::fflush(stderr);
}

void LRDFAULT(const char*) {}

void LRDFAULT(const char* text, int value) { LRDFAULTF("%s: %d", text, value); }

void LRDFAULTF(const char* format, ...) {
  LStringLongTemplate<char> discarded;
  va_list args;
  va_start(args, format);
  _LFormatAppendV(discarded, format, args);
  va_end(args);
}
