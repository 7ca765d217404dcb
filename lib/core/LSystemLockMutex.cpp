#include "lib/core/LSystemLockMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <ctime>

namespace {

void SleepMs(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

bool IsGone(int error) { return error == EIDRM || error == EINVAL; }

}  // namespace

int32_t LSystemLockMutex::KeyFromName(const char* name) {
  // Signed 32-bit arithmetic that wraps, done unsigned to keep it defined.
  uint32_t key = static_cast<uint32_t>(kLSystemLockKeySeed);
  if (name == nullptr || name[0] == 0) return kLSystemLockKeySeed;
  for (const char* p = name; *p != 0; ++p) {
    key = key * 32u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  }
  return key == 0 ? 1 : static_cast<int32_t>(key);
}

bool LSystemLockMutex::Open() {
  int id = semget(nKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) {
    // The maker frees the lock with an operation rather than SETVAL, so that the set's time of
    // last operation tells that it is ready. Without SEM_UNDO: the free state outlives us.
    sembuf release{0, 1, 0};
    if (semop(id, &release, 1) != 0) {
      nSetId = -1;
      return false;
    }
    nSetId = id;
    return true;
  }
  if (errno != EEXIST) {
    nSetId = -1;
    return false;
  }
  id = semget(nKey, 0, 0);
  nSetId = id >= 0 ? id : -1;
  return nSetId >= 0;
}

bool LSystemLockMutex::Reopen() {
  nSetId = -1;
  return Open();
}

bool LSystemLockMutex::Lock(unsigned ms) {
  if (nSetId < 0 && !Open()) return false;
  for (;;) {
    sembuf take{0, -1, IPC_NOWAIT | SEM_UNDO};
    if (semop(nSetId, &take, 1) == 0) return true;
    if (errno == EINTR) continue;
    if (IsGone(errno)) {
      if (!Reopen()) return false;
      continue;
    }
    if (errno != EAGAIN) return false;
    SleepMs(kLSystemLockSleepMs);
    if (ms <= kLSystemLockSleepMs) return false;
    ms -= kLSystemLockSleepMs;
  }
}

bool LSystemLockMutex::LockForever() {
  if (nSetId < 0 && !Open()) return false;
  for (;;) {
    sembuf take{0, -1, SEM_UNDO};
    if (semop(nSetId, &take, 1) == 0) return true;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (!IsGone(errno) || !Reopen()) return false;
  }
}

bool LSystemLockMutex::Lock(LProcessInterface& process) {
  bool locked = false;
  do {
    locked = Lock(kLSystemLockSliceMs);
  } while (!locked && !process.IsToStop());
  return locked;
}

bool LSystemLockMutex::Unlock() {
  if (nSetId < 0) return false;
  sembuf give{0, 1, SEM_UNDO};
  while (semop(nSetId, &give, 1) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

LSystemLockMutexScope::LSystemLockMutexScope(LProcessInterface& process, const char* name)
    : mtxSystem(LSystemLockMutex::KeyFromName(name)) {
  bLocked = mtxSystem.Lock(process);
}

LSystemLockMutexScope::~LSystemLockMutexScope() {
  // Only a held lock is given back; a scope that never got it leaves the holder's hold alone.
  if (bLocked) mtxSystem.Unlock();
}
