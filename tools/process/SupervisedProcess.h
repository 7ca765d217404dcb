// A child program that is started again whenever it ends, as a service manager restarts a
// service: after a short pause, and at most a few times within a window, so that a program that
// cannot start is given up on rather than started forever. The demo runs the audio server this
// way, so that the helper's restart after an install (which only stops it) brings it back.
//
// Threads: a watcher thread polls the child and restarts it; the other members may be called
// from any thread.
#pragma once

#include "tools/process/ChildProcess.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelkin::process {

class SupervisedProcess {
public:
  struct Policy {
    unsigned maxRestarts = 5;  // within `window`
    std::chrono::milliseconds window{30000};
    std::chrono::milliseconds pause{200};  // between an end and the next start
  };

  SupervisedProcess(ChildProcess::Launch launch, Policy policy) : launch_(std::move(launch)), policy_(policy) {}
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;
  ~SupervisedProcess() { Stop(); }

  // Starts the first instance and the watcher.
  bool Start(std::string& error);
  // Ends supervision, then stops the running instance (SIGTERM, then SIGKILL).
  void Stop();

  // The running instance's pid, or -1 between instances and after giving up.
  pid_t Pid();
  unsigned Restarts();
  // Waits until at least `count` restarts have happened; false on time-out or when given up.
  bool WaitForRestarts(unsigned count, std::chrono::milliseconds timeout);
  // Set once the restart budget is spent or a start failed: why supervision ended.
  std::string GaveUp();
  // The exit statuses (as waitpid gives them) of every instance that has ended.
  std::vector<int> ExitStatuses();

private:
  void Watch();

  const ChildProcess::Launch launch_;
  const Policy policy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<ChildProcess> child_;  // replaced only by the watcher, under mutex_
  bool childEnded_ = false;              // child_ has ended and its status is recorded
  std::vector<std::chrono::steady_clock::time_point> restartTimes_;
  std::vector<int> exitStatuses_;
  std::string gaveUp_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace pelkin::process
