// The driver's process-wide state: one instance, created at load with the initial values below
// and never torn down.
//
// Two plain mutexes guard it and are never held together:
// - the state lock: every setting, the reference count and the I/O client count;
// - the I/O lock: the clock's anchor and time-stamp count, which the real-time I/O thread reads
//   and advances. The I/O thread never takes the state lock.
// The host reference and the host ticks per frame are atomics: the first is written once by
// Initialize, the second by Initialize and a configuration change and read on the I/O thread.
#pragma once

#include "driver/LVADObjectModel.h"

#include <pthread.h>

#include <atomic>

struct LVADDriverState {
  pthread_mutex_t mtxState = PTHREAD_MUTEX_INITIALIZER;
  UInt32 nRefCount = 0;                               // state lock
  CFStringRef sBoxName = nullptr;                     // state lock; the driver owns one reference
  bool bBoxAcquired = true;                           // state lock (Initialize writes it without)
  Float64 fNominalSampleRate = kLVADSampleRate44100;  // state lock
  UInt64 nIOClientCount = 0;                          // state lock
  bool bStreamActive = true;                          // state lock
  Float32 fVolume = 0.0f;                             // state lock; scalar 0 to 1
  bool bMute = false;                                 // state lock
  UInt32 nDataSourceItem = 0;                         // state lock
  UInt32 nDataDestinationItem = 0;                    // state lock

  pthread_mutex_t mtxIO = PTHREAD_MUTEX_INITIALIZER;
  UInt64 nAnchorHostTime = 0;  // I/O lock
  UInt64 nTimeStampCount = 0;  // I/O lock

  std::atomic<AudioServerPlugInHostRef> pHost{nullptr};
  std::atomic<Float64> fHostTicksPerFrame{0.0};
};

extern LVADDriverState gLVADState;

// Holds a plain mutex for one scope.
class LVADLockGuard {
public:
  explicit LVADLockGuard(pthread_mutex_t& mutex) : mtx(mutex) { pthread_mutex_lock(&mtx); }
  ~LVADLockGuard() { pthread_mutex_unlock(&mtx); }
  LVADLockGuard(const LVADLockGuard&) = delete;
  LVADLockGuard& operator=(const LVADLockGuard&) = delete;

private:
  pthread_mutex_t& mtx;
};

// Host ticks per frame at a nominal rate, from the host clock's timebase.
Float64 LVADComputeHostTicksPerFrame(Float64 sampleRate);
