/*
 * Reads host time and its timebase through one atomic pointer to a table of two functions, which
 * starts at the platform's clock and can be swapped at run time.
 */
#include "driver/LVADHostClock.h"

#include <mach/mach_time.h>

#include <atomic>

namespace {

UInt64 PlatformAbsoluteTime() { return mach_absolute_time(); }

void PlatformTimebase(UInt32* numer, UInt32* denom) {
  mach_timebase_info_data_t info{};
  // A failed or zero timebase becomes 1/1, so callers can divide by either number.
  if (mach_timebase_info(&info) != 0 || info.numer == 0 || info.denom == 0) {
    info.numer = 1;
    info.denom = 1;
  }
  *numer = info.numer;
  *denom = info.denom;
}

constexpr LVADHostClock kPlatformClock{PlatformAbsoluteTime, PlatformTimebase};
std::atomic<const LVADHostClock*> gClock{&kPlatformClock};

}  // namespace

UInt64 LVADHostClockNow() { return gClock.load(std::memory_order_acquire)->AbsoluteTime(); }

void LVADHostClockTimebase(UInt32* numer, UInt32* denom) {
  gClock.load(std::memory_order_acquire)->Timebase(numer, denom);
}

void LVADSetHostClock(const LVADHostClock* clock) {
  // The release store pairs with the acquire loads above: a reader that sees the new pointer also
  // sees the clock's filled-in fields.
  gClock.store(clock ? clock : &kPlatformClock, std::memory_order_release);
}
