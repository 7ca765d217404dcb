/*
 * Checks the host clock against direct readings of CLOCK_MONOTONIC and pins the timebase at 1/1,
 * so that ticks can be used as nanoseconds without scaling.
 */
#include <mach/mach_time.h>

#include <gtest/gtest.h>
#include <time.h>

namespace {

uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The host clock must be CLOCK_MONOTONIC in nanoseconds: bracketed by two readings of it.
TEST(MachTime, IsMonotonicClockInNanoseconds) {
  for (int i = 0; i < 1000; ++i) {
    uint64_t before = MonotonicNs();
    uint64_t host = mach_absolute_time();
    uint64_t after = MonotonicNs();
    // Equality is allowed because two readings in a row may give the same nanosecond.
    ASSERT_LE(before, host);
    ASSERT_LE(host, after);
  }
}

TEST(MachTime, TimebaseIsOneToOne) {
  mach_timebase_info_data_t info{0, 0};
  ASSERT_EQ(mach_timebase_info(&info), KERN_SUCCESS);
  EXPECT_EQ(info.numer, 1u);
  EXPECT_EQ(info.denom, 1u);
  EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);
}

}  // namespace
