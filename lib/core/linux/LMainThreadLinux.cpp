// The main thread is the one whose kernel thread id is the process id.
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/core/LMainThread.h"

bool LIsMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }
