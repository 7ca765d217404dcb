// Process lookups by name and the cached pid.
#include "lib/core/LSystemProcess.h"

#include <atomic>
#include <memory>

#include "lib/core/LSystemLockMutex.h"

namespace {

// A negative value means that no pid is cached.
std::atomic<int32_t> gGuiUid{-1};

unsigned FindFirst(const char* name, bool ignoreCase) {
  LProcessRecord* list = nullptr;
  size_t count = LGetBSDProcessList(&list);
  // Takes over the new[] array at once, so the early return in the loop frees it too.
  std::unique_ptr<LProcessRecord[]> owned(list);
  for (size_t i = 0; i < count; ++i) {
    if (LProcessHasName(list[i], name, ignoreCase)) return unsigned(list[i].nPid);
  }
  return unsigned(-1);
}

}  // namespace

unsigned LGetBSDProcessUid(const char* name) { return FindFirst(name, true); }

int LGetProcessUid(const char* name) {
  int32_t cached = gGuiUid.load();
  // A hit skips both the process list and the lock, and name plays no part in it: until
  // LResetProcessUidCache is called, the pid found first is the answer.
  if (cached >= 0) return cached;
  // The unsigned "not found" value turns into -1 here, which the cache reads as empty.
  int32_t found = int32_t(LGetBSDProcessUid(name));
  LSystemLockMutex lock(kLProcessUidLockKey);
  bool locked = lock.LockForever();
  gGuiUid.store(found);
  if (locked) lock.Unlock();
  return gGuiUid.load();
}

void LResetProcessUidCache() { gGuiUid.store(-1); }

bool LIsApplicationRunning(const char* name) { return FindFirst(name, false) != unsigned(-1); }

bool LGetPSNFromSignature(unsigned /*signature*/, unsigned /*type*/, ProcessSerialNumber* psn) {
  // Cleared even on failure, so a caller that ignores the result does not read an uninitialised
  // number.
  if (psn != nullptr) *psn = ProcessSerialNumber{0, 0};
  return false;
}

bool LGetProcessSerialNumber(LProcessInterface& /*process*/, ProcessSerialNumber& psn, const char* /*bundlePath*/) {
  psn = ProcessSerialNumber{0, 0};
  return false;
}
