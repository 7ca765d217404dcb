// A named lock shared by all processes of the machine, on a System V semaphore set.
//
// The set's key is derived from the name (KeyFromName); the set holds one semaphore, 1 free and
// 0 held. Every operation carries SEM_UNDO, so the kernel gives the lock back when its holder
// ends, however it ends. The lock is not recursive: a second scope of the same name in the same
// process waits for the first.
//
// A set, once made, is never removed by this code: another process may have just opened it,
// and removing it under that process would let it spin or hold a lock on a set that is gone.
// When someone else removes it (ipcrm), the next operation finds it gone (EIDRM, EINVAL) and
// makes or opens the set of that key afresh. No call reports a lock that it does not hold.
//
// The set is made with mode 0666: the lock is meant for processes of any user, and so any user
// can also take it and keep it. It is a cooperation tool, not a security boundary.
#pragma once

#include <cstdint>

#include "lib/core/LProcessInterface.h"

class LSystemLockMutex {
public:
  static constexpr int32_t kLSystemLockKeySeed = 11223;
  static constexpr unsigned kLSystemLockSleepMs = 10;
  // The slice of one Lock attempt in the loops of the scope and of Lock(process).
  static constexpr unsigned kLSystemLockSliceMs = 300;

  static int32_t KeyFromName(const char* name);

  LSystemLockMutex() = default;
  explicit LSystemLockMutex(int32_t key) : nKey(key) { Open(); }

  // Makes the set of the key, or opens the existing one; false when neither is possible.
  bool Open();
  // True when the lock was taken within about ms (Lock(0) tries once, and sleeps 10 ms when
  // it is busy before it says no).
  bool Lock(unsigned ms);
  // Waits until the lock is taken; false only when no set can be had at all.
  bool LockForever();
  // Retries until the lock is taken or `process` asks to stop.
  bool Lock(LProcessInterface& process);
  // Gives back a lock taken by Lock; false when the set has gone meanwhile.
  bool Unlock();

  int32_t GetKey() const { return nKey; }
  int32_t GetSetId() const { return nSetId; }

private:
  // The set was removed under us: open the key's set afresh.
  bool Reopen();

  int32_t nKey = kLSystemLockKeySeed;
  int32_t nSetId = -1;
};

// Holds the named lock for its lifetime, once it has it.
class LSystemLockMutexScope {
public:
  LSystemLockMutexScope(LProcessInterface& process, const char* name);
  ~LSystemLockMutexScope();
  LSystemLockMutexScope(const LSystemLockMutexScope&) = delete;
  LSystemLockMutexScope& operator=(const LSystemLockMutexScope&) = delete;

  bool IsLocked() const { return bLocked; }

private:
  LSystemLockMutex mtxSystem;
  bool bLocked = false;
};
