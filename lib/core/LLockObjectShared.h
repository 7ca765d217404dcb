// A shared/exclusive lock inside one process: any number of shared holders, or one exclusive
// holder, who holds the mutex for the whole exclusive section (shared lockers wait on the mutex
// meanwhile). An exclusive locker that finds shared holders waits, without the mutex, for the
// wake event, which the last shared holder to leave sets.
//
// The wake event is touched only while an exclusive locker waits: a shared lock and unlock with
// nobody waiting for exclusivity costs the mutex and no system call.
//
// UpgradeLock is not atomic: two upgraders each give up their shared hold, and one gets the
// exclusive lock before the other. DowngradeLock is.
#pragma once

#include <pthread.h>

#include "lib/core/LSignalObject.h"

class LLockObjectShared {
public:
  LLockObjectShared() = default;
  ~LLockObjectShared() { pthread_mutex_destroy(&mtx); }
  LLockObjectShared(const LLockObjectShared&) = delete;
  LLockObjectShared& operator=(const LLockObjectShared&) = delete;

  void LockShared();
  void UnlockShared();
  void LockExclusive();
  void UnlockExclusive() { pthread_mutex_unlock(&mtx); }
  // REQUIRES: a shared hold. Returns holding the exclusive lock.
  void UpgradeLock();
  // REQUIRES: the exclusive lock. Returns holding a shared lock.
  void DowngradeLock();

private:
  // REQUIRES: mtx held. Waits until no shared holder is left; returns holding mtx.
  void WaitForNoSharedLocked();
  // REQUIRES: mtx held.
  void WakeExclusiveWaitersLocked();

  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  LSignalObject evWake;
  int nSharedCount = 0;       // guarded by mtx
  int nExclusiveWaiters = 0;  // guarded by mtx
};
