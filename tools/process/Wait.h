// Waiting with a deadline: on a condition that something else makes true (polled), on an event
// that one thread sets and others wait for, and on the items of a queue that one thread fills.
// None ever waits without a deadline, so a test whose awaited state never comes fails instead
// of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace pelkin::process {

// The default deadline: generous, since a test machine may be slow and shared.
inline constexpr std::chrono::milliseconds kWaitTimeout{20000};
// How often a condition is asked.
inline constexpr std::chrono::milliseconds kPollInterval{10};

// Asks `condition` until it holds or `timeout` passes, and once more at the deadline; true
// when it held. For state another process or thread changes with nothing to wait on.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWaitTimeout,
               std::chrono::milliseconds interval = kPollInterval);

// A flag set once (until Reset) and waited for. Any thread may call any member.
class Event {
public:
  void Set();
  void Reset();
  bool IsSet();
  // True once the event is set; false when `timeout` passes first.
  bool WaitFor(std::chrono::milliseconds timeout = kWaitTimeout);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A queue of what one thread delivers and another takes in order. Any thread may call any member.
template <typename T>
class EventQueue {
public:
  void Push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  // The oldest item, or nothing when none comes within `timeout`.
  std::optional<T> Pop(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  size_t Size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

}  // namespace pelkin::process
