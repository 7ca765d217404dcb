/*
 * Formats reports for the process interface and implements the waits of the variant that never
 * stops. The formatting helpers pass their text to the virtual SetError and SetStatus, so an
 * implementation overrides only those.
 */
#include "lib/core/LProcessInterface.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

void LProcessInterface::SetErrorF(const char* format, ...) {
  char text[kLProcessTextSize];
  va_list args;
  va_start(args, format);
  // A formatting failure is reported as empty text.
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = 0;
  va_end(args);
  SetError(text);
}

void LProcessInterface::SetStatusF(int line, const char* format, ...) {
  char text[kLProcessTextSize];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = 0;
  va_end(args);
  SetStatus(text, line);
}

bool LProcessInterfaceVoid::ProcessWait(unsigned ms) {
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into left.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
  return false;
}

int LProcessInterfaceVoid::ProcessWaitSignal(LSignalObjectRef event, unsigned ms) {
  return event.WaitSignal(ms) ? kLWaitSignaled : kLWaitTimedOut;
}

int LProcessInterfaceVoid::ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned ms) {
  return group.Select(ms) ? kLWaitSignaled : kLWaitTimedOut;
}
