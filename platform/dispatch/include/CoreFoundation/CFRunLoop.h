// Run loops. The main thread's run loop runs the main queue: CFRunLoopRun on the main thread
// runs its blocks until CFRunLoopStop(CFRunLoopGetMain()) is called from any thread (a signal
// handling thread, typically), then returns. A stop requested while the loop is not running
// is kept and ends the next CFRunLoopRun at once, so that a stop that arrives early (a SIGTERM
// during start-up) is not lost.
//
// Every other thread has a run loop of its own, created on first use and freed when the
// thread ends; it has nothing to run, so CFRunLoopRun there just waits for CFRunLoopStop.
// The main run loop lives as long as the process.
#pragma once

#include <dispatch/base.h>

typedef struct pelkin_run_loop* CFRunLoopRef;

PELKIN_DISPATCH_API CFRunLoopRef CFRunLoopGetCurrent(void);
PELKIN_DISPATCH_API CFRunLoopRef CFRunLoopGetMain(void);
// Runs the calling thread's run loop until it is stopped.
PELKIN_DISPATCH_API void CFRunLoopRun(void);
// Stops the run loop (null is ignored); callable from any thread.
PELKIN_DISPATCH_API void CFRunLoopStop(CFRunLoopRef loop);
