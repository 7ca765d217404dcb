/*
 * Pins the clamping of dispatch_time at both ends of its range and its use of the host clock for
 * relative times.
 */
#include <dispatch/time.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <cstdint>

namespace {

TEST(DispatchTime, SaturatesAtBothEnds) {
  constexpr uint64_t kBase = 5'000'000'000ull;
  struct Case {
    const char* what;
    dispatch_time_t when;
    int64_t delta;
    dispatch_time_t expected;
  };
  // INT64_MIN has no positive int64_t counterpart; negated as unsigned it is 2^63, more than the
  // base, so the result is 1.
  const Case cases[] = {
      {"forward", kBase, 1'500, kBase + 1'500},
      {"backward", kBase, -1'500, kBase - 1'500},
      {"forever stays", DISPATCH_TIME_FOREVER, -1'000, DISPATCH_TIME_FOREVER},
      {"past the range", DISPATCH_TIME_FOREVER - 10, 100, DISPATCH_TIME_FOREVER},
      {"before the start", kBase, -static_cast<int64_t>(kBase) - 1, 1},
      {"exactly the start", kBase, -static_cast<int64_t>(kBase), 1},
      {"most negative", kBase, INT64_MIN, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch_time(c.when, c.delta), c.expected) << c.what;
  }
}

TEST(DispatchTime, NowIsTheHostClock) {
  // The two readings bracket the one inside dispatch_time, so the bounds hold however long the
  // thread is paused.
  uint64_t before = mach_absolute_time();
  dispatch_time_t later = dispatch_time(DISPATCH_TIME_NOW, 250 * NSEC_PER_MSEC);
  uint64_t after = mach_absolute_time();
  EXPECT_GE(later, before + 250 * NSEC_PER_MSEC);
  EXPECT_LE(later, after + 250 * NSEC_PER_MSEC);
}

}  // namespace
