#include "lib/diagnostics/LExceptionHandlerInstaller.h"

#include "lib/diagnostics/LMachExcServer.h"

#include <errno.h>
#include <signal.h>

namespace {

void Undo(mach_port_t port, bool registered) {
  mach_port_t task = mach_task_self();
  if (registered) {
    task_set_exception_ports(task, LExceptionHandlerInstaller::kExceptionMask, MACH_PORT_NULL,
                             LExceptionHandlerInstaller::kBehavior, THREAD_STATE_NONE);
  }
  mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1);
}

// The handler thread. It takes no signal meant for the process (in a host's process those
// belong to the host's own threads); the mask goes with the attributes, so that the loading
// thread's own mask is never touched. A small stack of its own rather than the default 8 MiB:
// it runs only the server and mach_msg. The static TLS of the process lives in the same
// allocation, so a host whose TLS does not fit gets the default size.
int StartThread(pthread_t* thread, LExceptionHandlerInstaller* installer, size_t stackSize) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return EAGAIN;
  sigset_t all;
  sigfillset(&all);
  int result = pthread_attr_setsigmask_np(&attributes, &all);
  if (result == 0 && stackSize != 0) result = pthread_attr_setstacksize(&attributes, stackSize);
  if (result == 0) {
    result = pthread_create(thread, &attributes, LExceptionHandlerInstaller::LMachExceptionHandlerThread, installer);
  }
  pthread_attr_destroy(&attributes);
  return result;
}

int StartThread(pthread_t* thread, LExceptionHandlerInstaller* installer) {
  int result = StartThread(thread, installer, LExceptionHandlerInstaller::kThreadStackSize);
  return result == EINVAL ? StartThread(thread, installer, 0) : result;
}

}  // namespace

LExceptionHandlerInstaller::LExceptionHandlerInstaller() { LMachExceptionHandlerInstall(); }

int LExceptionHandlerInstaller::LMachExceptionHandlerInstall() {
  const mach_port_t task = mach_task_self();
  mach_port_t port = MACH_PORT_NULL;
  kern_return_t result = mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &port);
  if (result != KERN_SUCCESS) return result;
  result = mach_port_insert_right(task, port, port, MACH_MSG_TYPE_MAKE_SEND);
  if (result != KERN_SUCCESS) {
    Undo(port, false);
    return result;
  }
  result = task_set_exception_ports(task, kExceptionMask, port, kBehavior, THREAD_STATE_NONE);
  if (result != KERN_SUCCESS) {
    Undo(port, false);
    return result;
  }
  nExceptionPort = port;
  int created = StartThread(&hThread, this);
  if (created != 0) {
    nExceptionPort = MACH_PORT_NULL;
    Undo(port, true);
  }
  return created;
}

void* LExceptionHandlerInstaller::LMachExceptionHandlerThread(void* installer) {
  if (installer == nullptr) return nullptr;
  auto* self = static_cast<LExceptionHandlerInstaller*>(installer);
  // A name of its own, so that whoever lists the threads of a process (a host's, ours) can
  // tell it apart; named here rather than by the creator, off the image's load path.
  pthread_setname_np(pthread_self(), kThreadName);
  auto* request = reinterpret_cast<mach_msg_header_t*>(self->arRequest);
  auto* reply = reinterpret_cast<mach_msg_header_t*>(self->arReply);
  for (;;) {
    mach_msg_return_t received = mach_msg(request, MACH_RCV_MSG | MACH_RCV_INTERRUPT, 0, kRequestSize,
                                          self->nExceptionPort, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    if (received == MACH_RCV_INTERRUPTED || received == MACH_RCV_TOO_LARGE) continue;
    if (received == MACH_RCV_PORT_DIED) break;  // the destructor ended the port
    if (received != MACH_MSG_SUCCESS) {
      // Nobody would serve the port any more: end it, so that faults no longer wait for it.
      mach_port_mod_refs(mach_task_self(), self->nExceptionPort, MACH_PORT_RIGHT_RECEIVE, -1);
      break;
    }
    if (!mach_exc_server(request, reply)) continue;
    mach_msg(reply, MACH_SEND_MSG, reply->msgh_size, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
  }
  return nullptr;
}

LExceptionHandlerInstaller::~LExceptionHandlerInstaller() {
  if (nExceptionPort == MACH_PORT_NULL) return;
  const mach_port_t task = mach_task_self();
  task_set_exception_ports(task, kExceptionMask, MACH_PORT_NULL, kBehavior, THREAD_STATE_NONE);
  // In a forked child the port is no port of this process and the thread does not exist.
  if (mach_port_deallocate(task, nExceptionPort) != KERN_SUCCESS) return;
  mach_port_mod_refs(task, nExceptionPort, MACH_PORT_RIGHT_RECEIVE, -1);
  pthread_join(hThread, nullptr);
  nExceptionPort = MACH_PORT_NULL;
}
