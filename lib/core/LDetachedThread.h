// Detached threads and the owner that stops, waits for and deletes them.
//
// StartDetached enters the thread in its owner's list and starts it; from then on the owner
// owns the thread object. When the body returns, the thread takes itself off the list and
// deletes itself; a thread that the owner has already taken off (StopThreadsNow, WaitToStop)
// is deleted by the owner once its finished event is set. The caller keeps the object only
// when StartDetached fails to create the thread, and must not touch it after a start.
//
// The owner's mutex guards only the list; it is never held while a thread is waited for or
// deleted. The owner must outlive its threads: its destructor stops and deletes every thread
// still in the list.
#pragma once

#include <mutex>

#include "lib/core/LList.h"
#include "lib/core/LThread.h"

class LDetachedThreadsOwner;

class LDetachedThread : public LThread {
public:
  using LThread::LThread;

  // 0 once the body runs; the creation error (the object stays the caller's); or the non-zero
  // result of the wait for the start (a stop was requested meanwhile: the thread runs and
  // belongs to the owner).
  int StartDetached(LDetachedThreadsOwner& owner, int priority);

protected:
  static void* _ThreadCallback(void* thread);

private:
  friend class LList<LDetachedThread>;
  friend class LDetachedThreadsOwner;

  LDetachedThread* next = nullptr;          // guarded by the owner's mutex
  LDetachedThreadsOwner* pOwner = nullptr;  // set before the thread starts
};

class LDetachedThreadsOwner {
public:
  LDetachedThreadsOwner() = default;
  ~LDetachedThreadsOwner() { StopThreadsNow(); }
  LDetachedThreadsOwner(const LDetachedThreadsOwner&) = delete;
  LDetachedThreadsOwner& operator=(const LDetachedThreadsOwner&) = delete;

  // Deletes the thread if it is in the list; otherwise it belongs to whoever took it off.
  void Destruct(LDetachedThread* thread);
  void StopThreadsSoon();
  // Stops every thread, waits for each and deletes it.
  void StopThreadsNow();
  // Gives the threads ms milliseconds in all; false on time out or a stop request of
  // `process`, with the threads not yet finished left in the list.
  bool WaitToStop(LProcessInterface& process, unsigned ms);

  unsigned long GetCount();

private:
  friend class LDetachedThread;

  void Add(LDetachedThread* thread);
  // True when the thread was in the list and is now the caller's.
  bool TakeOff(LDetachedThread* thread);
  LDetachedThread* TakeHead();
  void PutBack(LDetachedThread* thread);

  LList<LDetachedThread> lThreads;  // guarded by mtxThreads
  std::mutex mtxThreads;
};
