#include "lib/core/LSignalObject.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/core/LEventSync.h"

void LSignalObjectRef::Signal() {
  if (fdWrite < 0) return;
  const unsigned char one = 1;
  // A full pipe (EAGAIN) is a set event already.
  while (write(fdWrite, &one, 1) < 0 && errno == EINTR) {}
}

void LSignalObjectRef::Reset() {
  if (fdRead < 0) return;
  unsigned char drain[64];
  for (;;) {
    ssize_t n = read(fdRead, drain, sizeof drain);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN), closed, or failed
  }
}

bool LSignalObjectRef::IsSignaled() const { return WaitSignal(0); }

bool LSignalObjectRef::WaitSignal(unsigned ms) const {
  pollfd entry{fdRead, POLLIN, 0};
  return LPollWait(&entry, 1, ms) > 0;
}

bool LSignalObjectRef::WaitSignalDual(LSignalObjectRef other, unsigned ms) const {
  pollfd entries[2] = {{fdRead, POLLIN, 0}, {other.fdRead, POLLIN, 0}};
  return LPollWait(entries, 2, ms) > 0;
}

bool LSignalObjectRef::WaitSignalTriple(LSignalObjectRef other1, LSignalObjectRef other2, unsigned ms) const {
  pollfd entries[3] = {{fdRead, POLLIN, 0}, {other1.fdRead, POLLIN, 0}, {other2.fdRead, POLLIN, 0}};
  return LPollWait(entries, 3, ms) > 0;
}

LSignalObject::LSignalObject() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    fdRead = fds[0];
    fdWrite = fds[1];
  }
}

LSignalObject::~LSignalObject() {
  if (fdRead >= 0) close(fdRead);
  if (fdWrite >= 0) close(fdWrite);
}

void LSignalObjectGroup::Add(LSignalObjectRef event) {
  if (nCount >= kLSignalObjectGroupMax) return;
  arEntries[nCount++] = pollfd{event.GetReadFd(), POLLIN, 0};
}

void LSignalObjectGroup::Add(LSignalObjectGroup& other) {
  // The count is taken first, so that adding a group to itself doubles it and stops.
  const uint64_t otherCount = other.nCount;
  for (uint64_t i = 0; i < otherCount && nCount < kLSignalObjectGroupMax; ++i) {
    arEntries[nCount++] = pollfd{other.arEntries[i].fd, POLLIN, 0};
  }
}

bool LSignalObjectGroup::Select(unsigned ms) const {
  if (nCount == 0) return false;
  pollfd entries[kLSignalObjectGroupMax];
  std::memcpy(entries, arEntries, sizeof(pollfd) * nCount);
  return LPollWait(entries, nCount, ms) > 0;
}
