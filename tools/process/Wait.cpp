/*
 * Implements waiting with a deadline, by polling a condition or by sleeping on a condition
 * variable until a flag is set.
 */
#include "tools/process/Wait.h"

#include <thread>

namespace pelkin::process {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  // With a zero timeout the loop is skipped and this is the only call; otherwise it catches a
  // change made during the last sleep.
  return condition();
}

void Event::Set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  changed_.notify_all();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::IsSet() {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an event set earlier returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return set_; });
}

}  // namespace pelkin::process
