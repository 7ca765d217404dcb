// The transport's thread and lock rules, checked in debug builds and free in release builds:
// a mutex that knows which thread holds it, so that a member named *Locked can assert that
// its caller holds the connection's lock, and the I/O loop's thread check for what only the
// loop may do (open, register and close sockets, read, run timers).
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace pelkin::xpc {

class OwnedMutex {
public:
  void lock() {
    mu_.lock();
    MarkOwner(std::this_thread::get_id());
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    MarkOwner(std::this_thread::get_id());
    return true;
  }
  void unlock() {
    MarkOwner(std::thread::id());
    mu_.unlock();
  }
  // REQUIRES: the calling thread holds the mutex (checked in debug builds).
  void AssertHeld() const {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

private:
  void MarkOwner([[maybe_unused]] std::thread::id id) {
#ifndef NDEBUG
    owner_.store(id, std::memory_order_relaxed);
#endif
  }

  std::mutex mu_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace pelkin::xpc

// REQUIRES: the I/O loop's thread (checked in debug builds).
#define XPC_ASSERT_ON_LOOP_THREAD() assert(::pelkin::xpc::IoLoop::Get().IsLoopThread())
