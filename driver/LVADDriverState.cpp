/*
 * Defines the driver's one state object and derives host ticks per frame from the host clock's
 * timebase.
 */
#include "driver/LVADDriverState.h"

#include "driver/LVADHostClock.h"

LVADDriverState gLVADState;

Float64 LVADComputeHostTicksPerFrame(Float64 sampleRate) {
  UInt32 numer = 1;
  UInt32 denom = 1;
  LVADHostClockTimebase(&numer, &denom);
  // The timebase turns ticks into nanoseconds, so it is inverted here: 125/3 at 48000 Hz gives
  // 24,000,000 / 48000 = 500 ticks.
  return (static_cast<Float64>(denom) / static_cast<Float64>(numer)) * 1000000000.0 / sampleRate;
}
