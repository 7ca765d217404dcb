// The I/O of one device: a real-time thread that, once per period, takes the source's next
// frames and hands them to the driver as the output stream's write-mix buffer, paced by the
// driver's zero time stamps (or by the source itself when it paces the I/O).
//
// Start and Stop are called from control threads (the control service, configuration
// changes, the main thread) and are serialised by the caller (AudioServerHost's lock).
// Counters are atomics that any thread may read.
#pragma once

#include "tools/vad/AudioSource.h"
#include "tools/vad/host/DeviceProperties.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class IOEngine {
public:
  IOEngine(AudioServerPlugInDriverRef driver, uint32_t periodFrames) : calls_(driver), periodFrames_(periodFrames) {}
  ~IOEngine() { Stop(); }

  // Calls StartIO and starts the thread. `onFinished` runs on the I/O thread's exit path when
  // a finite source has been played out (the engine has stopped itself by then).
  bool Start(const DeviceFacts& device, AudioSource* source, std::function<void()> onFinished, std::string& error);
  // Ends the thread (within a period: it sleeps to each cycle's due time) and calls StopIO.
  // Harmless when not running.
  void Stop();

  bool Running() const { return running_.load(std::memory_order_acquire); }
  uint64_t FramesSent() const { return framesSent_.load(std::memory_order_relaxed); }
  uint64_t Cycles() const { return cycles_.load(std::memory_order_relaxed); }
  uint64_t SourceTimeouts() const { return sourceTimeouts_.load(std::memory_order_relaxed); }
  // True when the thread got SCHED_FIFO; the message says why not otherwise.
  bool RealTime() const { return realTime_.load(std::memory_order_relaxed); }

  static constexpr UInt32 kClientID = 1;
  // The longest single sleep of the I/O thread, and so the longest Stop waits for it: longer
  // than the longest period (8192 frames at 44.1 kHz, 186 ms), so every cycle is one sleep.
  static constexpr uint64_t kLongestSleepNs = 250'000'000;

private:
  void Run();
  void RunCycle(float* buffer, uint64_t cycle);
  void WaitUntilDue(uint64_t samplePosition);

  DriverCalls calls_;
  uint32_t periodFrames_;
  DeviceFacts device_{};
  AudioSource* source_ = nullptr;
  std::function<void()> onFinished_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> realTime_{false};
  std::atomic<uint64_t> framesSent_{0}, cycles_{0}, sourceTimeouts_{0};
  bool willWriteMix_ = false;
};

// Asks for SCHED_FIFO for the calling thread. False with the reason when not permitted.
bool MakeThreadRealTime(std::string& why);
