// Points in time for the work-queue layer: host-clock ticks (nanoseconds of CLOCK_MONOTONIC,
// the same clock as mach_absolute_time).
#pragma once

#include <dispatch/base.h>

typedef uint64_t dispatch_time_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull
#define USEC_PER_SEC 1000000ull
#define MSEC_PER_SEC 1000ull

// `when` (DISPATCH_TIME_NOW for the present) moved by `delta` nanoseconds. FOREVER stays
// FOREVER; a sum past the clock's range gives FOREVER, one before its start the earliest time.
PELKIN_DISPATCH_API dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
