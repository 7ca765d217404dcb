// The one poll loop behind every wait of the signal objects, the threads and the named events.
//
// Time-outs are unsigned milliseconds; kLWaitForever (0xFFFFFFFF) waits without limit. Any
// other value, up to 0xFFFFFFFE, is a finite wait of at least that long: poll takes a signed
// int, so long waits are made of slices that fit, against a monotonic deadline. A signal that
// interrupts poll (EINTR) never ends the wait early; it resumes with the time left.
#pragma once

#include <poll.h>

#include <cstdint>

inline constexpr unsigned kLWaitForever = 0xFFFFFFFFu;

// poll's result: the number of ready entries, 0 when the time ran out, -1 on a failure other
// than EINTR (errno set). Ready entries get their acquire edge (see LEventSync.h).
int LPollWait(pollfd* entries, nfds_t count, unsigned ms);

// The timeout of one poll call for a wait with leftNs nanoseconds to go: rounded up to whole
// milliseconds, and never more than poll's int can carry (never negative, which is forever).
int LPollSliceMs(uint64_t leftNs);

// Milliseconds of CLOCK_MONOTONIC, for callers that share one budget between several waits.
uint64_t LMonotonicMilliseconds();
