#include "tools/vad/host/IOEngine.h"

#include <mach/mach_time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <vector>

bool MakeThreadRealTime(std::string& why) {
  sched_param param{};
  param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 40);
  const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (result == 0) return true;
  why = std::strerror(result);
  return false;
}

bool IOEngine::Start(const DeviceFacts& device, AudioSource* source, std::function<void()> onFinished,
                     std::string& error) {
  // Also joins a thread that ended by itself after playing a finite source out.
  Stop();
  device_ = device;
  source_ = source;
  onFinished_ = std::move(onFinished);
  AudioServerPlugInDriverRef driver = calls_.Ref();
  Boolean willDo = false, inPlace = true;
  willWriteMix_ = (*driver)->WillDoIOOperation(driver, device_.device, kClientID, kAudioServerPlugInIOOperationWriteMix,
                                               &willDo, &inPlace) == 0 &&
                  willDo;
  const OSStatus status = (*driver)->StartIO(driver, device_.device, kClientID);
  if (status != 0) {
    error = "the driver refused to start I/O: " + StatusText(status);
    return false;
  }
  framesSent_ = 0;
  cycles_ = 0;
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void IOEngine::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void IOEngine::Run() {
  std::string why;
  realTime_ = MakeThreadRealTime(why);
  static std::atomic<bool> warned{false};
  if (!realTime_ && !warned.exchange(true))
    std::fprintf(stderr,
                 "vad audio-server: warning: real-time scheduling (SCHED_FIFO) is not permitted (%s); the I/O thread "
                 "runs at normal priority. Grant CAP_SYS_NICE or an rtprio limit for steadier timing.\n",
                 why.c_str());
  std::vector<float> output(2 * static_cast<size_t>(periodFrames_));
  bool finished = false;
  for (uint64_t cycle = 0; !stop_.load(std::memory_order_acquire); ++cycle) {
    if (!source_->PacesIO()) WaitUntilDue(cycle * periodFrames_);
    if (stop_.load(std::memory_order_acquire)) break;
    if (!source_->Read(output.data(), periodFrames_)) {
      // A paced source that delivered nothing in time: the cycle is skipped, not faked.
      sourceTimeouts_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    RunCycle(output.data(), cycle);
    if (source_->Finished()) {
      finished = true;
      break;
    }
  }
  AudioServerPlugInDriverRef driver = calls_.Ref();
  (*driver)->StopIO(driver, device_.device, kClientID);
  running_.store(false, std::memory_order_release);
  if (finished && onFinished_) onFinished_();
}

void IOEngine::RunCycle(float* buffer, uint64_t cycle) {
  AudioServerPlugInDriverRef driver = calls_.Ref();
  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = cycle;
  info.mNominalIOBufferFrameSize = periodFrames_;
  info.mDeviceHostTicksPerFrame = 1e9 / device_.nominalRate;
  info.mOutputTime.mSampleTime = static_cast<Float64>(cycle * periodFrames_);
  info.mOutputTime.mHostTime = mach_absolute_time();
  info.mCurrentTime = info.mOutputTime;
  const UInt32 op = kAudioServerPlugInIOOperationWriteMix;
  if (willWriteMix_) {
    (*driver)->BeginIOOperation(driver, device_.device, kClientID, op, periodFrames_, &info);
    (*driver)->DoIOOperation(driver, device_.device, device_.outputStream, kClientID, op, periodFrames_, &info, buffer,
                             nullptr);
    (*driver)->EndIOOperation(driver, device_.device, kClientID, op, periodFrames_, &info);
  }
  framesSent_.fetch_add(periodFrames_, std::memory_order_relaxed);
  cycles_.fetch_add(1, std::memory_order_relaxed);
}

void IOEngine::WaitUntilDue(uint64_t samplePosition) {
  // The zero time stamp maps the device's sample time onto the host clock; the frames of a
  // cycle are due once the period before them has passed in device time. The host clock is
  // CLOCK_MONOTONIC in nanoseconds, so the due time is slept to in one absolute sleep: one wake
  // per cycle, and no drift from the time taken to compute it.
  AudioServerPlugInDriverRef driver = calls_.Ref();
  Float64 zeroSample = 0;
  UInt64 zeroHost = 0, seed = 0;
  if ((*driver)->GetZeroTimeStamp(driver, device_.device, kClientID, &zeroSample, &zeroHost, &seed) != 0) {
    zeroSample = 0;
    zeroHost = mach_absolute_time();
  }
  const double ticksPerFrame = 1e9 / device_.nominalRate;
  const double due = static_cast<double>(zeroHost) + (static_cast<double>(samplePosition) - zeroSample) * ticksPerFrame;
  for (;;) {
    const uint64_t now = mach_absolute_time();
    if (static_cast<double>(now) >= due || stop_.load(std::memory_order_acquire)) return;
    // A due time beyond kLongestSleep (a zero time stamp far ahead) is approached in steps of
    // it, so that Stop is honoured; every period the host runs at its device's rates is shorter.
    const uint64_t until = static_cast<uint64_t>(std::min(due, static_cast<double>(now + kLongestSleepNs)));
    const timespec at{static_cast<time_t>(until / 1000000000u), static_cast<long>(until % 1000000000u)};
    // EINTR (a signal handled on this thread) only repeats the check.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }
}
