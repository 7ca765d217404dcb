// Advisory locks: flocktimed, LOpenLocked, LLockFile and the sharing tests.
#include "lib/core/LFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// How often LOpenLocked opens the path again after finding it replaced; each attempt waits
// for the lock anew, so a bound keeps a stream of writers from holding a reader forever.
constexpr int kLOpenLockedAttempts = 16;

void SleepMs(unsigned ms) {
  timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

}  // namespace

int flocktimed(int fd, int operation, unsigned timeoutMs) {
  unsigned step = timeoutMs / 32 + 1;
  unsigned slept = 0;
  for (;;) {
    if (flock(fd, operation) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
    if (slept >= timeoutMs) return -1;
    // The last sleep ends at the time-out and is followed by one more try.
    unsigned sleep = step < timeoutMs - slept ? step : timeoutMs - slept;
    SleepMs(sleep);
    slept += sleep;
    step *= 2;
  }
}

int LOpenLocked(const char* path, int flags, mode_t mode, int lockOperation, unsigned timeoutMs) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < kLOpenLockedAttempts; ++attempt) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (flocktimed(fd, lockOperation, timeoutMs) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
    close(fd);
  }
  errno = EWOULDBLOCK;
  return -1;
}

bool LLockFile::Lock(const char* path) {
  Unlock();
  if (path == nullptr) return true;
  LFile::_ApplyNewFileExtension(szLockPath, path, ".lck");
  // The mode keeps the user's umask: a lock file is nobody else's to write.
  // A holder deletes its lock file before closing it, so a lock won on a file that is no
  // longer at the path is worthless: try the path's current file again.
  int fd = -1;
  for (int attempt = 0; attempt < kLOpenLockedAttempts && fd < 0; ++attempt) {
    fd = open(szLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) break;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      fd = -1;
      break;
    }
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) != 0 || lstat(szLockPath, &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      close(fd);
      fd = -1;
      errno = EWOULDBLOCK;
    }
  }
  if (fd < 0) {
    bool heldElsewhere = errno == EWOULDBLOCK;
    szLockPath[0] = 0;
    return !heldElsewhere;
  }
  nFile = fd;
  return true;
}

void LLockFile::Unlock() {
  if (nFile == -1) return;
  // Deleted while still locked, so that no other process can lock this inode and then lose
  // its lock file to our unlink.
  unlink(szLockPath);
  close(nFile);
  nFile = -1;
  szLockPath[0] = 0;
}

namespace {

bool TestShareBlocked(const char* path) {
  if (path == nullptr) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool blocked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return blocked;
}

}  // namespace

bool LFile::TestFileShareWriteBlocked(const char* path) { return TestShareBlocked(path); }
bool LFile::TestFileShareReadBlocked(const char* path) { return TestShareBlocked(path); }
bool LFile::IsErrorSharingViolation() { return errno == EACCES || errno == EAGAIN; }
bool LFile::IsErrorAlreadyExists() { return errno == EEXIST; }
bool LFile::IsErrorPermissionDenied() { return errno == EACCES; }
bool LFile::IsErrorFileNotFound() { return errno == ENOENT; }
