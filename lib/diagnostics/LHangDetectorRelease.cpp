// The run lock's release, which every image's teardown runs, apart from taking the lock: the
// start objects name the destructor, and that must not bring the path and folder code of
// LFile into an image that never takes the lock (the driver does not). Only system calls.
#include "lib/diagnostics/LHangDetector.h"

#include <sys/stat.h>
#include <unistd.h>

bool LHangDetector::NamesFile(int fd, const char* path) {
  struct stat held {
  }, named{};
  return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void LHangDetector::Release() {
  if (nDescriptor < 0) return;
  // Removed while still locked: a starter that opened it meanwhile then finds the path gone
  // instead of taking a normal end for a crash.
  if (nHolder == getpid() && NamesFile(nDescriptor, szPath)) unlink(szPath);
  close(nDescriptor);
  nDescriptor = -1;
}

LHangDetector::~LHangDetector() { Release(); }
