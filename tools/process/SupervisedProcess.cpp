/*
 * Keeps one child program running: a watcher thread polls it, records its exit status when it ends
 * and starts a new instance, until the restart budget is spent, a start fails or Stop is called.
 * The shared state is guarded by mutex_, and one condition variable serves both directions: Stop
 * wakes the watcher, and the watcher wakes callers waiting for restarts. Stop joins the watcher
 * before it touches the child, so the two never stop and replace it at the same time.
 */
#include "tools/process/SupervisedProcess.h"

#include <algorithm>

namespace pelkin::process {

using namespace std::chrono_literals;

bool SupervisedProcess::Start(std::string& error) {
  auto child = std::make_unique<ChildProcess>();
  if (!child->Start(launch_, error)) return false;
  std::lock_guard lock(mutex_);
  child_ = std::move(child);
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void SupervisedProcess::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // The join happens with mutex_ released, because the watcher must take it to see stopping_ and
  // return.
  if (watcher_.joinable()) watcher_.join();
  // The watcher is gone: the child is only ours now.
  if (child_ != nullptr) {
    child_->Stop();
    std::lock_guard lock(mutex_);
    // If the watcher returned after giving up or during the pause, it has recorded this child's
    // status already, and a second entry would count one end twice.
    if (!childEnded_) exitStatuses_.push_back(child_->ExitStatus());
    childEnded_ = true;
    child_.reset();
  }
}

pid_t SupervisedProcess::Pid() {
  std::lock_guard lock(mutex_);
  return child_ != nullptr && !childEnded_ ? child_->Pid() : -1;
}

unsigned SupervisedProcess::Restarts() {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(restartTimes_.size());
}

bool SupervisedProcess::WaitForRestarts(unsigned count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Giving up and stopping also end the wait, so a caller does not sit out the timeout for a
  // restart that will not come; the count alone decides the result.
  changed_.wait_for(lock, timeout, [&] { return restartTimes_.size() >= count || !gaveUp_.empty() || stopping_; });
  return restartTimes_.size() >= count;
}

std::string SupervisedProcess::GaveUp() {
  std::lock_guard lock(mutex_);
  return gaveUp_;
}

std::vector<int> SupervisedProcess::ExitStatuses() {
  std::lock_guard lock(mutex_);
  return exitStatuses_;
}

void SupervisedProcess::Watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (changed_.wait_for(lock, 20ms, [&] { return stopping_; })) return;
    // Only this thread reaps the child, so its state may be read outside the lock.
    ChildProcess* child = child_.get();
    lock.unlock();
    const bool running = child->Running();
    lock.lock();
    // Stop may have been called while the lock was released. The next wait then returns at once,
    // and Stop records the status.
    if (running || stopping_) continue;

    exitStatuses_.push_back(child->ExitStatus());
    childEnded_ = true;
    const auto now = std::chrono::steady_clock::now();
    // With maxRestarts 2 and three quick ends, the counts here are 0, 1 and 2: the third end gives
    // up, and the message says 3 times.
    const auto recent =
        std::count_if(restartTimes_.begin(), restartTimes_.end(), [&](auto at) { return now - at < policy_.window; });
    if (static_cast<unsigned>(recent) >= policy_.maxRestarts) {
      gaveUp_ = "it ended " + std::to_string(recent + 1) + " times within " +
                std::to_string(policy_.window.count() / 1000) + " s; not started again";
      changed_.notify_all();
      return;
    }
    if (changed_.wait_for(lock, policy_.pause, [&] { return stopping_; })) return;
    auto next = std::make_unique<ChildProcess>();
    std::string error;
    lock.unlock();
    const bool started = next->Start(launch_, error);
    lock.lock();
    if (!started) {
      gaveUp_ = error;
      changed_.notify_all();
      return;
    }
    // The ended instance goes outside the lock: its destructor joins its output reader.
    std::unique_ptr<ChildProcess> ended = std::move(child_);
    // The new child is installed even if Stop was called during its start, so that Stop finds it
    // in child_ after the join and ends it.
    child_ = std::move(next);
    childEnded_ = false;
    restartTimes_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
    lock.unlock();
    ended.reset();
    lock.lock();
  }
}

}  // namespace pelkin::process
