// Helpers of the thread, lock and notification tests: open-descriptor counts, a private
// folder, and a SIGALRM ticker that interrupts the process's system calls.
#pragma once

#include "tools/process/DescriptorCount.h"
#include "tools/process/TempFolder.h"

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lthreads_test {

using pelkin::process::CountOpenDescriptors;

inline std::chrono::milliseconds ElapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A fresh folder under the temporary folder, removed with what it holds.
using pelkin::process::TempFolder;

// SIGALRM every periodMs, delivered with SA_RESTART off, so that blocking calls of the thread
// that takes it fail with EINTR. Counts the signals taken.
class AlarmTicker {
public:
  explicit AlarmTicker(int periodMs) {
    nTicks().store(0);
    struct sigaction action {};
    action.sa_handler = [](int) { nTicks().fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &action, &saOld);
    itimerval timer{};
    timer.it_interval.tv_usec = periodMs * 1000;
    timer.it_value.tv_usec = periodMs * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~AlarmTicker() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saOld, nullptr);
  }
  AlarmTicker(const AlarmTicker&) = delete;
  AlarmTicker& operator=(const AlarmTicker&) = delete;
  int Ticks() const { return nTicks().load(); }

private:
  static std::atomic<int>& nTicks() {
    static std::atomic<int> ticks{0};
    return ticks;
  }
  struct sigaction saOld {};
};

}  // namespace lthreads_test
