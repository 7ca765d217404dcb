// Handlers for fatal and terminating signals, of the SA_SIGINFO form.
//
// LDebugSignalHandler ends the process at the first SIGABRT, SIGFPE, SIGKILL, SIGBUS or
// SIGSEGV with status 154 (exit code 666), without running exit handlers: a crash leaves the
// run lock behind, as it should, and nothing unsafe runs in signal context.
// LIntTermSignalHandler ends the process with status 0 at SIGINT or SIGTERM through the normal
// exit path, run on an ordinary thread: the handler only wakes the thread that
// LInstallIntTermSignalHandlers started. Without that thread it ends the process at once.
#pragma once

#include <signal.h>

#include <atomic>

extern std::atomic<bool> bLLibExceptionAlreadyTrapped;

inline constexpr int kLFatalSignalExitCode = 666;

void LDebugSignalHandler(int signal, siginfo_t* info, void* context);
void LIntTermSignalHandler(int signal, siginfo_t* info, void* context);

// Starts the exiting thread (once) and installs LIntTermSignalHandler for SIGINT and SIGTERM.
// False when the thread cannot be started or a handler not installed.
bool LInstallIntTermSignalHandlers();
