// The host clock: a monotonic tick count that does not stop or jump with the wall clock.
//
// Ticks are nanoseconds of CLOCK_MONOTONIC, so the timebase is always 1/1; callers that convert
// through the timebase keep working unchanged. Both functions are thread-safe and never block.
#pragma once

#include <mach/kern_return.h>
#include <mach/mach_types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

// Current host time in ticks (nanoseconds since an arbitrary point before this boot's start).
PELKIN_MACH_API uint64_t mach_absolute_time(void);

// Fills *info with ticks-to-nanoseconds as numer/denom (1/1). KERN_INVALID_ARGUMENT for null.
// The function shares its name with the struct, which C++ warns about under -Wshadow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
PELKIN_MACH_API kern_return_t mach_timebase_info(mach_timebase_info_t info);
#pragma GCC diagnostic pop

#ifdef __cplusplus
}
#endif
