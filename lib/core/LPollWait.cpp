#include "lib/core/LPollWait.h"

#include <cerrno>
#include <climits>
#include <ctime>

#include "lib/core/LEventSync.h"

namespace {

uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void AcquireReady(const pollfd* entries, nfds_t count) {
  for (nfds_t i = 0; i < count; ++i) {
    if (entries[i].revents != 0) LEventSyncAcquire(entries[i].fd);
  }
}

}  // namespace

int LPollSliceMs(uint64_t leftNs) {
  // Rounded up, so that a wait never ends before its deadline because of the division.
  const uint64_t sliceMs = leftNs / 1000000ull + (leftNs % 1000000ull != 0 ? 1 : 0);
  return sliceMs > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(sliceMs);
}

uint64_t LMonotonicMilliseconds() { return MonotonicNanoseconds() / 1000000ull; }

int LPollWait(pollfd* entries, nfds_t count, unsigned ms) {
  if (ms == kLWaitForever) {
    for (;;) {
      int ready = poll(entries, count, -1);
      if (ready >= 0) {
        AcquireReady(entries, count);
        return ready;
      }
      if (errno != EINTR) return -1;
    }
  }
  const uint64_t deadline = MonotonicNanoseconds() + static_cast<uint64_t>(ms) * 1000000ull;
  for (;;) {
    uint64_t now = MonotonicNanoseconds();
    uint64_t left = deadline > now ? deadline - now : 0;
    int slice = LPollSliceMs(left);
    int ready = poll(entries, count, slice);
    if (ready > 0) {
      AcquireReady(entries, count);
      return ready;
    }
    if (ready < 0 && errno != EINTR) return -1;
    if (slice == 0 && ready == 0) return 0;
    // A slice that ran out early (a long wait cut into pieces) or an interruption: go on.
  }
}
