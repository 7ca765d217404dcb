// Waiting helpers for the dispatch tests: tests wait on the event they expect, with a
// deadline generous enough for a loaded sanitizer build, never on a fixed sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelkin::dispatch::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kGenerous = 20s;

// A count that tests wait to reach; an event is a count of one.
class Countdown {
public:
  explicit Countdown(int count = 1) : remaining_(count) {}

  void Hit() {
    std::lock_guard lock(mutex_);
    if (remaining_ > 0 && --remaining_ == 0) reached_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit = kGenerous) {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, limit, [this] { return remaining_ == 0; });
  }
  bool Done() {
    std::lock_guard lock(mutex_);
    return remaining_ == 0;
  }

private:
  std::mutex mutex_;
  std::condition_variable reached_;
  int remaining_;
};

using Event = Countdown;

}  // namespace pelkin::dispatch::testing
