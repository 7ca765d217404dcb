#include "lib/core/LDetachedThread.h"

int LDetachedThread::StartDetached(LDetachedThreadsOwner& owner, int priority) {
  // The state mutex is held until this call no longer touches the object: a short body could
  // otherwise finish and delete the thread while the start still sets its priority.
  pthread_mutex_lock(&mtxState);
  pOwner = &owner;
  evStop.Reset();
  evFinished.Reset();
  evStarted.Reset();
  bRunning = true;
  nPriority = priority;
  owner.Add(this);
  int error = pthread_create(&hThread, nullptr, &LDetachedThread::_ThreadCallback, this);
  if (error != 0) {
    owner.TakeOff(this);
    bRunning = false;
    pthread_mutex_unlock(&mtxState);
    return error;
  }
  bHasHandle = true;
  bBodyCreated = true;
  int result = ProcessWaitSignalForever(evStarted);
  if (result == kLWaitSignaled) result = SetPriority(priority);
  pthread_mutex_unlock(&mtxState);
  return result;
}

void* LDetachedThread::_ThreadCallback(void* thread) {
  if (thread == nullptr) return nullptr;
  auto* self = static_cast<LDetachedThread*>(thread);
  self->ThreadCallback();
  // Everything needed of the owner is done before the finished event is set: from that moment
  // an owner that took the thread off its list may delete it, and the owner itself may go.
  LDetachedThreadsOwner* owner = self->pOwner;
  if (owner != nullptr && owner->TakeOff(self)) {
    self->evFinished.Signal();
    delete self;
  } else {
    self->evFinished.Signal();
  }
  return nullptr;
}

void LDetachedThreadsOwner::Add(LDetachedThread* thread) {
  std::lock_guard<std::mutex> lock(mtxThreads);
  lThreads.AddHead(thread);
}

bool LDetachedThreadsOwner::TakeOff(LDetachedThread* thread) {
  std::lock_guard<std::mutex> lock(mtxThreads);
  return lThreads.Unlink(thread);
}

LDetachedThread* LDetachedThreadsOwner::TakeHead() {
  std::lock_guard<std::mutex> lock(mtxThreads);
  return lThreads.RemoveHead();
}

void LDetachedThreadsOwner::PutBack(LDetachedThread* thread) {
  std::lock_guard<std::mutex> lock(mtxThreads);
  lThreads.AddHead(thread);
}

unsigned long LDetachedThreadsOwner::GetCount() {
  std::lock_guard<std::mutex> lock(mtxThreads);
  return lThreads.GetCount();
}

void LDetachedThreadsOwner::Destruct(LDetachedThread* thread) {
  if (TakeOff(thread)) {
    thread->StopThreadAndWait();
    delete thread;
  }
}

void LDetachedThreadsOwner::StopThreadsSoon() {
  std::lock_guard<std::mutex> lock(mtxThreads);
  for (LDetachedThread* thread = lThreads.GetHead(); thread != nullptr; thread = LList<LDetachedThread>::Next(thread)) {
    thread->StopThreadSoon();
  }
}

void LDetachedThreadsOwner::StopThreadsNow() {
  StopThreadsSoon();
  while (LDetachedThread* thread = TakeHead()) {
    // Waited for before the delete, so that no member of the subclass goes while the body runs.
    thread->StopThreadAndWait();
    delete thread;
  }
}

bool LDetachedThreadsOwner::WaitToStop(LProcessInterface& process, unsigned ms) {
  const uint64_t start = LMonotonicMilliseconds();
  while (LDetachedThread* thread = TakeHead()) {
    unsigned left = kLWaitForever;
    if (ms != kLWaitForever) {
      const uint64_t elapsed = LMonotonicMilliseconds() - start;
      if (elapsed >= ms) {
        PutBack(thread);
        return false;
      }
      left = static_cast<unsigned>(ms - elapsed);
    }
    if (thread->WasStarted() && process.ProcessWaitSignal(thread->GetFinishedEvent(), left) != kLWaitSignaled) {
      PutBack(thread);
      return false;
    }
    delete thread;
  }
  return true;
}
