// The layer's own threads (pool workers, the timer thread, the pool monitor): detached, named,
// and with asynchronous signals blocked so that a process that waits for SIGTERM in a thread
// of its own gets it there. Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) stay deliverable.
#pragma once

namespace pelkin::dispatch {

// False (errno set) when the system refuses another thread.
bool StartDetachedThread(const char* name, void (*body)(void*), void* argument);

}  // namespace pelkin::dispatch
