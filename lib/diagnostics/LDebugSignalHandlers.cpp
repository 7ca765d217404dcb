/*
 * Turns signals into process exits by two routes. A fatal signal ends the process inside the
 * handler. SIGINT and SIGTERM send one byte down a pipe to a waiting thread, which calls std::exit
 * where exit handlers may safely run. The pipe's write end doubles as the sign that this thread
 * exists.
 */
#include "lib/diagnostics/LDebugSignalHandlers.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

std::atomic<bool> bLLibExceptionAlreadyTrapped{false};

namespace {

// The pipe's write end, -1 until the exiting thread runs.
std::atomic<int> gExitPipe{-1};

void* ExitingThread(void* readEnd) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(readEnd));
  char signal = 0;
  ssize_t got;
  do {
    got = read(fd, &signal, 1);
  } while (got < 0 && errno == EINTR);
  // End of file or a read error ends the thread without ending the process.
  if (got == 1) std::exit(0);
  return nullptr;
}

}  // namespace

void LDebugSignalHandler(int signal, siginfo_t*, void*) {
  if (bLLibExceptionAlreadyTrapped.exchange(true)) return;
  switch (signal) {
    case SIGABRT:
    case SIGFPE:
    case SIGKILL:
    case SIGBUS:
    case SIGSEGV:
      _exit(kLFatalSignalExitCode);
    default:
      return;
  }
}

void LIntTermSignalHandler(int signal, siginfo_t*, void*) {
  if (signal != SIGTERM && signal != SIGINT) return;
  // The write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const int fd = gExitPipe.load(std::memory_order_acquire);
  char byte = static_cast<char>(signal);
  if (fd < 0 || write(fd, &byte, 1) != 1) _exit(0);
  errno = saved;
}

bool LInstallIntTermSignalHandlers() {
  static std::once_flag started;
  // A failure here is final: the pipe stays at -1 and later calls return false without trying
  // again.
  std::call_once(started, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The thread takes no signal itself, so that its read is never cut short.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    int created = pthread_create(&thread, nullptr, ExitingThread, reinterpret_cast<void*>(intptr_t{fds[0]}));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    pthread_detach(thread);
    // Stored only once the reader exists, so a handler that sees the descriptor has a thread to
    // wake.
    gExitPipe.store(fds[1], std::memory_order_release);
  });
  if (gExitPipe.load(std::memory_order_acquire) < 0) return false;
  struct sigaction action {};
  action.sa_sigaction = LIntTermSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}
