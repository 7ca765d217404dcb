// Advisory file locks with a time-out, the lock file of a running task, and the opening of a
// file that stays locked while it is replaced by rename.
//
// Locks are flock(2) locks: they belong to the open file description, are shared between
// threads and processes that use these calls on the same files, and end when the descriptor
// is closed. Readers share, writers exclude.
#pragma once

#include <sys/types.h>

#include "lib/core/LFile.h"

// flock with a time-out: tries at once, then after sleeps of timeout/32 + 1 ms doubling each
// time, and a last time when the time-out is used up. operation is LOCK_SH or LOCK_EX with
// LOCK_NB. 0 when the lock was obtained, -1 otherwise (errno set; EWOULDBLOCK on time-out).
int flocktimed(int fd, int operation, unsigned timeoutMs);

// Opens path and locks it, making sure that the locked descriptor is the file the path names
// at the moment the lock is held: a writer replaces a file by renaming a new one over it, so
// a waiter may obtain the lock of a file that is no longer there; it then opens the path
// again. Returns the descriptor (close-on-exec) or -1 (errno set; EWOULDBLOCK on time-out).
int LOpenLocked(const char* path, int flags, mode_t mode, int lockOperation, unsigned timeoutMs);

// The lock file of a task: path with its extension replaced by ".lck", opened with an
// exclusive lock for as long as this object holds it.
class LLockFile {
public:
  LLockFile() = default;
  ~LLockFile() { Unlock(); }
  LLockFile(const LLockFile&) = delete;
  LLockFile& operator=(const LLockFile&) = delete;

  // Gives up a held lock file, then takes the one of path. False only when another holder
  // has it; a lock file that cannot be made at all does not block the caller (true).
  bool Lock(const char* path);
  // Closes and deletes the held lock file.
  void Unlock();
  bool IsHeld() const { return nFile != -1; }
  const char* GetLockPath() const { return szLockPath; }

private:
  int nFile = -1;
  char szLockPath[kLFilePathSize] = {};
};
