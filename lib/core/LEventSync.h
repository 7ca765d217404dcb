// Happens-before edges for events that travel through pipes.
//
// A thread that sets an event and a thread that wakes from a poll on it are ordered by the
// kernel, but ThreadSanitizer cannot see through poll: it orders a pipe's write only with a
// read of that pipe. So in ThreadSanitizer builds a wait that saw an event set makes an empty
// read of its read end, which consumes nothing and gives the sanitizer the edge from the
// setter's write: what the setter did before setting (the finished event of a thread, after
// which the owner frees the thread object, is the case that matters) is then ordered before
// what the waiter does next. Outside ThreadSanitizer builds this is empty.
#pragma once

#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define LEVENT_SYNC_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LEVENT_SYNC_ANNOTATE 1
#endif
#endif

inline void LEventSyncAcquire(int fd) {
#ifdef LEVENT_SYNC_ANNOTATE
  char none;
  if (fd >= 0) (void)!read(fd, &none, 0);
#else
  (void)fd;
#endif
}
