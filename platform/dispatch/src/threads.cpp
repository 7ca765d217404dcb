// Starting the layer's detached threads with asynchronous signals blocked; see threads.h.
#include "threads.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <new>

namespace pelkin::dispatch {
namespace {

struct Start {
  // Read on the new thread, perhaps after StartDetachedThread has returned, so the string must
  // outlive the call. Linux refuses names over 15 characters.
  const char* name;
  void (*body)(void*);
  void* argument;
};

void* Trampoline(void* raw) {
  Start start = *static_cast<Start*>(raw);
  // Freed before the body, which may never return.
  delete static_cast<Start*>(raw);
  pthread_setname_np(pthread_self(), start.name);
  start.body(start.argument);
  return nullptr;
}

}  // namespace

bool StartDetachedThread(const char* name, void (*body)(void*), void* argument) {
  auto* start = new (std::nothrow) Start{name, body, argument};
  if (start == nullptr) {
    errno = ENOMEM;
    return false;
  }
  sigset_t blocked;
  sigfillset(&blocked);
  // A thread raises these by its own faulting instruction; blocked, they would kill the process
  // without reaching its handler.
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&blocked, fault);
  }
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &blocked, &previous);  // inherited by the new thread
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int result = pthread_create(&thread, &attributes, Trampoline, start);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (result != 0) {
    // Trampoline never ran, so the Start still belongs to this function. pthread_create returns
    // its error instead of setting errno.
    delete start;
    errno = result;
    return false;
  }
  return true;
}

}  // namespace pelkin::dispatch
