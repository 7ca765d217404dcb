// Runs the main run loop (the gtest thread is the main thread) until a condition holds, with a
// generous deadline, so that a lost notification fails the test instead of hanging it.
#pragma once

#include <CoreFoundation/CFRunLoop.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lib/core/LSignalObject.h"

namespace lnotify_test {

// `done` is read on a watcher thread: it must look only at atomics. True when it held before
// the deadline.
inline bool RunMainUntil(const std::function<bool()>& done, int deadlineMs = 60000) {
  std::atomic<bool> met{false};
  std::thread watcher([&] {
    LSignalObject tick;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!(met = done()) && std::chrono::steady_clock::now() < end) tick.WaitSignal(1);
    CFRunLoopStop(CFRunLoopGetMain());
  });
  CFRunLoopRun();
  watcher.join();
  return met.load();
}

}  // namespace lnotify_test
