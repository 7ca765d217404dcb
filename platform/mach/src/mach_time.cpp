// The host clock: CLOCK_MONOTONIC in nanoseconds, hence a 1/1 timebase. No state, no locks.
#include <mach/mach_time.h>

#include <time.h>

extern "C" uint64_t mach_absolute_time(void) {
  timespec now{};
  // CLOCK_MONOTONIC cannot fail for a valid pointer; it is served from the vDSO without a
  // system call, which matters to the I/O thread that reads it every cycle.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

extern "C" kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  info->numer = 1;
  info->denom = 1;
  return KERN_SUCCESS;
}
