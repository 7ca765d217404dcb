// The exception port handler: one per image, made during its static initialisation.
//
// On construction it makes a port the task's exception port for bad memory accesses, bad
// instructions and arithmetic faults, and starts one thread that serves every request on it
// with KERN_FAILURE ("not handled"), so that each fault then takes its normal course. The
// destructor (at exit, or when the image is unloaded) puts back the exception handling it
// replaced, ends the port, which wakes the thread, joins the thread and clears the port
// field. The object is not copyable; the thread alone uses the two buffers.
#pragma once

#include <mach/mach_exc.h>
#include <pthread.h>

#include <cstddef>

class LExceptionHandlerInstaller {
public:
  static constexpr mach_msg_size_t kRequestSize = 1052;
  static constexpr mach_msg_size_t kReplySize = 280;
  static constexpr exception_mask_t kExceptionMask =
      EXC_MASK_BAD_ACCESS | EXC_MASK_BAD_INSTRUCTION | EXC_MASK_ARITHMETIC;
  // The handler thread's name (at most 15 characters).
  static constexpr const char* kThreadName = "LExceptionPort";
  // The handler thread's stack: the server and mach_msg need a few KiB (a message on the
  // stack at most); the rest is room for the process's static TLS, which shares it.
  static constexpr size_t kThreadStackSize = 256 * 1024;
  static constexpr exception_behavior_t kBehavior =
      static_cast<exception_behavior_t>(EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES);

  LExceptionHandlerInstaller();
  ~LExceptionHandlerInstaller();
  LExceptionHandlerInstaller(const LExceptionHandlerInstaller&) = delete;
  LExceptionHandlerInstaller& operator=(const LExceptionHandlerInstaller&) = delete;

  // 0, or the first failing kern_return_t, or pthread_create's error. A failure undoes what
  // was done before it: no registration is left without a thread to serve it.
  int LMachExceptionHandlerInstall();
  static void* LMachExceptionHandlerThread(void* installer);

  mach_port_t nExceptionPort = MACH_PORT_NULL;
  alignas(8) unsigned char arRequest[kRequestSize];
  alignas(8) unsigned char arReply[kReplySize];
  pthread_t hThread{};
};

extern LExceptionHandlerInstaller gLExceptionHandlerInstaller;
