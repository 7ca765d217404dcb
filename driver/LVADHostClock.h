// The host clock the driver's time stamps are computed from. By default it is the platform's
// absolute time and timebase; a test installs a clock of its own before it starts I/O.
//
// The clock is read on the real-time I/O thread: reading it takes no lock and allocates
// nothing. Replacing it while I/O runs is allowed (the pointer is swapped atomically).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

struct LVADHostClock {
  UInt64 (*AbsoluteTime)();                        // host ticks
  void (*Timebase)(UInt32* numer, UInt32* denom);  // ticks to nanoseconds: numer / denom
};

UInt64 LVADHostClockNow();
void LVADHostClockTimebase(UInt32* numer, UInt32* denom);

// Installs a clock; null restores the platform's. The clock must outlive its use.
void LVADSetHostClock(const LVADHostClock* clock);
