// Threads that implement the process interface for the code they run.
//
// A subclass supplies ThreadMain, the body; Start runs it on a new thread and returns once the
// body is about to run. The body asks IsToStop() or waits through the process interface, whose
// waits all end at once when a stop is requested (StopThreadSoon, or the destructor). A thread
// that has finished can be started again.
//
// Destruction order. C++ destroys a subclass's members before ~LThread runs, so a body still
// running then could touch destroyed members. The most-derived class must therefore stop and
// wait for the body first: call StopThreadAndWait() at the top of its destructor, or make the
// concrete type LThreadFinal<YourThread>, whose destructor does it. ~LThread stops and waits too,
// which keeps the base's own events and mutex alive until the body has left them.
//
// Priorities: kLThreadPriorityTimeConstraint (91) asks for the real-time time-constraint policy
// (halved computation and constraint of the thread's default policy); any other value, and 91
// when the policy cannot be had, is given to the scheduler as a SCHED_OTHER priority, which the
// platform may refuse: SetPriority reports that as an errno value.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "lib/core/LProcessInterface.h"
#include "lib/core/LSignalObject.h"

inline constexpr int kLThreadPriorityTimeConstraint = 91;

class LThread : public LProcessInterface {
public:
  LThread();
  explicit LThread(const char* name);
  virtual ~LThread();
  LThread(const LThread&) = delete;
  LThread& operator=(const LThread&) = delete;

  // Starts the body unless it is running; returns SetPriority's result (0 when it is running
  // already or the thread could not be created).
  int Start(int priority);
  // 0, or the errno value of the refused scheduler call; 0 without a running thread.
  int SetPriority(int priority);
  void StopThreadSoon() { evStop.Signal(); }
  // Asks the body to stop and waits until it has returned. Safe to call any number of times,
  // but never from the body itself.
  void StopThreadAndWait();

  bool IsToStop() override { return evStop.IsSignaled(); }
  bool ProcessWait(unsigned ms) override { return evStop.WaitSignal(ms); }
  int ProcessWaitSignal(LSignalObjectRef event, unsigned ms) override;
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned ms) override;

  // The kernel thread id of the running body, -1 while none runs.
  int32_t GetMachThreadId() const { return nMachThreadId.load(std::memory_order_acquire); }
  bool IsRunning();
  // The priority given to the last start.
  int GetPriority();
  // True when the last start created a thread: its finished event will be set.
  bool WasStarted();
  LSignalObjectRef GetFinishedEvent() const { return evFinished; }
  LSignalObjectRef GetStartedEvent() const { return evStarted; }
  LSignalObjectRef GetStopEvent() const { return evStop; }

protected:
  virtual void ThreadMain() = 0;

  static void* _ThreadCallback(void* thread);
  // The common frame around ThreadMain, on the new thread.
  void ThreadCallback();

  // REQUIRES: mtxState held. Waits for the body of the last start (if any) to have left the
  // object, so that its events can be reset for a new start.
  void WaitForPreviousBodyLocked();

  pthread_t hThread{};                     // guarded by mtxState; meaningful while bHasHandle
  bool bHasHandle = false;                 // guarded by mtxState
  std::atomic<int32_t> nMachThreadId{-1};  // written by the body before evStarted
  int nPriority = 0;                       // guarded by mtxState
  bool bRunning = false;                   // guarded by mtxState
  LSignalObject evStop;
  LSignalObject evFinished;
  LSignalObject evStarted;
  pthread_mutex_t mtxState;
  // A thread was created by the last start, so evFinished will be set once it has let go.
  bool bBodyCreated = false;  // guarded by mtxState
};

// The most-derived type of a concrete thread: stops and waits for the body before any member of
// T is destroyed.
template <typename T>
class LThreadFinal final : public T {
public:
  using T::T;
  ~LThreadFinal() override { this->StopThreadAndWait(); }
};
