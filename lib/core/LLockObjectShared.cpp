#include "lib/core/LLockObjectShared.h"

void LLockObjectShared::LockShared() {
  pthread_mutex_lock(&mtx);
  ++nSharedCount;
  pthread_mutex_unlock(&mtx);
}

void LLockObjectShared::UnlockShared() {
  pthread_mutex_lock(&mtx);
  if (--nSharedCount <= 0) WakeExclusiveWaitersLocked();
  pthread_mutex_unlock(&mtx);
}

void LLockObjectShared::LockExclusive() {
  pthread_mutex_lock(&mtx);
  WaitForNoSharedLocked();
}

void LLockObjectShared::UpgradeLock() {
  pthread_mutex_lock(&mtx);
  // The last shared hold given up this way must wake an exclusive locker (another upgrader),
  // just as UnlockShared would; it then gets the mutex once this caller's section is over.
  if (--nSharedCount <= 0) {
    WakeExclusiveWaitersLocked();
    return;
  }
  WaitForNoSharedLocked();
}

void LLockObjectShared::DowngradeLock() {
  ++nSharedCount;
  pthread_mutex_unlock(&mtx);
}

void LLockObjectShared::WakeExclusiveWaitersLocked() {
  if (nExclusiveWaiters > 0) evWake.Signal();
}

void LLockObjectShared::WaitForNoSharedLocked() {
  while (nSharedCount > 0) {
    // Reset and registration happen under the mutex, and every set happens under it after
    // the count fell to 0, so a set meant for this waiter is never lost, and a stale one from
    // an earlier round is never mistaken for it.
    evWake.Reset();
    ++nExclusiveWaiters;
    pthread_mutex_unlock(&mtx);
    evWake.WaitSignal(kLWaitForever);
    pthread_mutex_lock(&mtx);
    --nExclusiveWaiters;
  }
}
