#include "lib/core/LThread.h"

#include <mach/mach.h>
#include <sched.h>

namespace {

void InitRecursiveMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

class StateLock {
public:
  explicit StateLock(pthread_mutex_t* mutex) : pMutex(mutex) { pthread_mutex_lock(pMutex); }
  ~StateLock() { pthread_mutex_unlock(pMutex); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

private:
  pthread_mutex_t* pMutex;
};

// The thread's default time-constraint policy with computation and constraint halved.
bool ApplyTimeConstraint(int32_t machThreadId) {
  if (machThreadId <= 0) return false;
  const auto thread = static_cast<thread_act_t>(machThreadId);
  thread_time_constraint_policy_data_t policy{};
  mach_msg_type_number_t count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
  boolean_t getDefault = 1;
  if (thread_policy_get(thread, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&policy), &count,
                        &getDefault) != KERN_SUCCESS) {
    return false;
  }
  policy.computation /= 2;
  policy.constraint /= 2;
  return thread_policy_set(thread, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&policy),
                           THREAD_TIME_CONSTRAINT_POLICY_COUNT) == KERN_SUCCESS;
}

}  // namespace

LThread::LThread() { InitRecursiveMutex(&mtxState); }

LThread::LThread(const char* /*name*/) : LThread() {}

LThread::~LThread() {
  StopThreadAndWait();
  pthread_mutex_destroy(&mtxState);
}

void LThread::StopThreadAndWait() {
  evStop.Signal();
  bool created;
  {
    StateLock lock(&mtxState);
    created = bBodyCreated;
  }
  if (created) evFinished.WaitSignal(kLWaitForever);
}

bool LThread::IsRunning() {
  StateLock lock(&mtxState);
  return bRunning;
}

int LThread::GetPriority() {
  StateLock lock(&mtxState);
  return nPriority;
}

bool LThread::WasStarted() {
  StateLock lock(&mtxState);
  return bBodyCreated;
}

void LThread::WaitForPreviousBodyLocked() {
  // The previous body cleared the running flag under this mutex and has only its finished
  // event left to set; resetting the events before it has would lose that set and let a
  // waiter of the new start return while the old body still touches the object.
  if (bBodyCreated) evFinished.WaitSignal(kLWaitForever);
  bBodyCreated = false;
}

int LThread::Start(int priority) {
  {
    StateLock lock(&mtxState);
    if (bHasHandle && bRunning) return 0;
    bHasHandle = false;
    WaitForPreviousBodyLocked();
    evStop.Reset();
    evFinished.Reset();
    evStarted.Reset();
    bRunning = true;
    nPriority = priority;
    if (pthread_create(&hThread, nullptr, &LThread::_ThreadCallback, this) != 0) {
      bRunning = false;
      return 0;
    }
    bHasHandle = true;
    bBodyCreated = true;
    // The body sets the started event before it needs this mutex at its end.
    ProcessWaitSignalForever(evStarted);
  }
  return SetPriority(priority);
}

int LThread::SetPriority(int priority) {
  StateLock lock(&mtxState);
  if (!bHasHandle) return 0;
  if (priority == kLThreadPriorityTimeConstraint) {
    int32_t id = nMachThreadId.load(std::memory_order_acquire);
    if (id <= 0) id = static_cast<int32_t>(pthread_mach_thread_np(hThread));
    if (ApplyTimeConstraint(id)) return 0;
  }
  sched_param parameters{};
  parameters.sched_priority = priority;
  return pthread_setschedparam(hThread, SCHED_OTHER, &parameters);
}

void* LThread::_ThreadCallback(void* thread) {
  if (thread == nullptr) return nullptr;
  auto* self = static_cast<LThread*>(thread);
  self->ThreadCallback();
  // The last touch of the object: whoever waits for this may free it at once.
  self->evFinished.Signal();
  return nullptr;
}

void LThread::ThreadCallback() {
  nMachThreadId.store(static_cast<int32_t>(mach_thread_self()), std::memory_order_release);
  evStarted.Signal();
  ThreadMain();
  StateLock lock(&mtxState);
  pthread_detach(pthread_self());
  bRunning = false;
  bHasHandle = false;
  nMachThreadId.store(-1, std::memory_order_release);
}

int LThread::ProcessWaitSignal(LSignalObjectRef event, unsigned ms) {
  pollfd entries[2] = {{evStop.GetReadFd(), POLLIN, 0}, {event.GetReadFd(), POLLIN, 0}};
  if (LPollWait(entries, 2, ms) <= 0) return kLWaitTimedOut;
  return entries[0].revents != 0 ? kLWaitStopRequested : kLWaitSignaled;
}

int LThread::ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned ms) {
  // The stop request is waited on beside the caller's entries, in a copy: the caller's group
  // is never changed, and a full group still hears the stop request.
  pollfd entries[LSignalObjectGroup::kLSignalObjectGroupMax + 1];
  const uint64_t count = group.GetCount();
  for (uint64_t i = 0; i < count; ++i) {
    entries[i] = pollfd{group.GetEntries()[i].fd, POLLIN, 0};
  }
  entries[count] = pollfd{evStop.GetReadFd(), POLLIN, 0};
  if (LPollWait(entries, count + 1, ms) <= 0) return kLWaitTimedOut;
  return entries[count].revents != 0 ? kLWaitStopRequested : kLWaitSignaled;
}
