// Manual-reset events on pipes, and groups of them to wait on together.
//
// An event is set while its pipe holds at least one byte: Signal() writes one, Reset() drains
// the pipe. It stays set through any number of waits until it is reset, and one reset clears
// any number of earlier sets. Because an event is a readable descriptor, any number of events
// (and a thread's stop request) can be waited on with one poll.
//
// LSignalObjectRef is a non-owning pair of descriptors (read end, write end), copied freely;
// LSignalObject owns its pipe, made non-blocking and close-on-exec. An event whose pipe could
// not be made holds -1 twice: it is never set, and setting or resetting it does nothing.
// Events hold no lock; any thread may set, reset and wait on them.
//
// Waits take unsigned milliseconds; kLWaitForever (0xFFFFFFFF) has no limit, every other value
// is a finite wait of at least that long (see LPollWait.h).
#pragma once

#include <poll.h>

#include <cstdint>

#include "lib/core/LPollWait.h"

// Results of the ProcessWaitSignal family of LProcessInterface.
inline constexpr int kLWaitSignaled = 0;
inline constexpr int kLWaitStopRequested = 1;
inline constexpr int kLWaitTimedOut = 2;  // also: the wait failed

class LSignalObjectRef {
public:
  LSignalObjectRef() = default;
  LSignalObjectRef(int readFd, int writeFd) : fdRead(readFd), fdWrite(writeFd) {}

  void Signal();
  void Reset();
  bool IsSignaled() const;
  bool WaitSignal(unsigned ms) const;
  // True when any of the events is set; the caller asks each with IsSignaled which it was.
  bool WaitSignalDual(LSignalObjectRef other, unsigned ms) const;
  bool WaitSignalTriple(LSignalObjectRef other1, LSignalObjectRef other2, unsigned ms) const;

  int GetReadFd() const { return fdRead; }
  int GetWriteFd() const { return fdWrite; }

protected:
  int fdRead = -1;
  int fdWrite = -1;
};

class LSignalObject : public LSignalObjectRef {
public:
  LSignalObject();
  ~LSignalObject();
  LSignalObject(const LSignalObject&) = delete;
  LSignalObject& operator=(const LSignalObject&) = delete;
};

// Up to kLSignalObjectGroupMax events, laid out as the pollfd array that poll takes.
class LSignalObjectGroup {
public:
  static constexpr uint64_t kLSignalObjectGroupMax = 256;

  // Appends the event's read end; does nothing when the group is full.
  void Add(LSignalObjectRef event);
  // Appends the other group's entries, as many as fit, in order.
  void Add(LSignalObjectGroup& other);
  // False at once for an empty group; otherwise true when any entry is set within ms.
  bool Select(unsigned ms) const;
  bool IsSignaled() const { return Select(0); }

  uint64_t GetCount() const { return nCount; }
  const pollfd* GetEntries() const { return arEntries; }

private:
  pollfd arEntries[kLSignalObjectGroupMax] = {};
  uint64_t nCount = 0;
};
