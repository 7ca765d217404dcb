// dispatch_time: saturating arithmetic on host-clock ticks.
#include <dispatch/time.h>
#include <mach/mach_time.h>

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  uint64_t base = when == DISPATCH_TIME_NOW ? mach_absolute_time() : when;
  if (delta >= 0) {
    uint64_t forward = static_cast<uint64_t>(delta);
    return forward >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER : base + forward;
  }
  uint64_t back = 0 - static_cast<uint64_t>(delta);
  // 0 would read as DISPATCH_TIME_NOW and move with the clock; 1 stays in the past.
  return back >= base ? 1 : base - back;
}
