// The run-loop functions of the value layer. The main run loop is the process's main thread's
// (the thread whose id is the process id); see CoreFoundation/CFRunLoop.h for the rules.
#include <CoreFoundation/CFRunLoop.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "main_loop.h"

namespace {

bool OnMainThread() { return syscall(SYS_gettid) == getpid(); }

}  // namespace

CFRunLoopRef CFRunLoopGetMain(void) { return pelkin::dispatch::MainRunLoop(); }

CFRunLoopRef CFRunLoopGetCurrent(void) {
  if (OnMainThread()) return pelkin::dispatch::MainRunLoop();
  thread_local pelkin_run_loop own(false);
  return &own;
}

void CFRunLoopRun(void) { pelkin::dispatch::RunLoop(CFRunLoopGetCurrent(), true); }

void CFRunLoopStop(CFRunLoopRef loop) {
  if (loop != nullptr) pelkin::dispatch::StopRunLoop(loop);
}
