// The main run loop and the loop that runs the main queue on it; see main_loop.h.
#include "main_loop.h"

#include <dispatch/queue.h>

#include "queue_internal.h"

namespace pelkin::dispatch {

pelkin_run_loop* MainRunLoop() {
  // Never destroyed, like the main queue it runs.
  static pelkin_run_loop* loop = new pelkin_run_loop(true);
  return loop;
}

void WakeMainRunLoop() {
  pelkin_run_loop* loop = MainRunLoop();
  {
    std::lock_guard lock(loop->mutex);
    loop->main_queue_ready = true;
  }
  loop->changed.notify_all();
}

void RunLoop(pelkin_run_loop* loop, bool stoppable) {
  std::unique_lock lock(loop->mutex);
  for (;;) {
    loop->changed.wait(lock, [&] { return (stoppable && loop->stop_requested) || loop->main_queue_ready; });
    if (stoppable && loop->stop_requested) {
      loop->stop_requested = false;
      return;
    }
    loop->main_queue_ready = false;
    lock.unlock();
    DrainSerial(dispatch_get_main_queue());
    lock.lock();
  }
}

void StopRunLoop(pelkin_run_loop* loop) {
  {
    std::lock_guard lock(loop->mutex);
    loop->stop_requested = true;
  }
  loop->changed.notify_all();
}

}  // namespace pelkin::dispatch
