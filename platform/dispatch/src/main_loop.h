// Run loops, and the one that runs the main queue.
//
// A run loop is a stop flag and, for the main run loop, a "main queue has work" flag, both
// under the loop's mutex. The main queue's blocks run only inside Run on the main run loop
// (CFRunLoopRun on the main thread, or dispatch_main), one block per turn so that a stop takes
// effect after the block in progress.
#pragma once

#include <condition_variable>
#include <mutex>

struct pelkin_run_loop {
  explicit pelkin_run_loop(bool main) : runs_main_queue(main) {}

  const bool runs_main_queue;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;    // REQUIRES: mutex
  bool main_queue_ready = false;  // REQUIRES: mutex
};

namespace pelkin::dispatch {

pelkin_run_loop* MainRunLoop();

// The main queue has a block to run (its token is out, held by the main run loop).
void WakeMainRunLoop();

// Runs `loop` on the calling thread until it is stopped, or forever when `stoppable` is false.
void RunLoop(pelkin_run_loop* loop, bool stoppable);

void StopRunLoop(pelkin_run_loop* loop);

}  // namespace pelkin::dispatch
