// An independent listener on a sink's monitor that knows when the sound server rendered each
// frame it hears: the reference clock for the latency of the road behind the monitor.
//
// It records the monitor as stereo float32 with the same fragment size as the host, so that
// it asks no lower latency of the sink than the host does and leaves the sink's timing as it
// finds it. After each fragment it takes the stream's latency, which libpulse gives for the
// next frame still to be read (how long ago the sink rendered it); the render time of any
// frame follows from the fragment it came in.
//
// Start() and Stop() from one thread; the listening runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MonitorTap {
public:
  MonitorTap() = default;
  MonitorTap(const MonitorTap&) = delete;
  MonitorTap& operator=(const MonitorTap&) = delete;
  ~MonitorTap() { Stop(); }

  bool Start(const std::string& server, const std::string& sink, double rate, uint32_t fragmentFrames,
             std::string& error);
  void Stop();

  uint64_t Frames() const;
  std::vector<float> Samples() const;  // interleaved stereo, everything heard so far
  // When the sink rendered frame `index` of what was heard, on the steady clock; false when
  // that frame has not been heard.
  bool RenderedAt(uint64_t index, std::chrono::steady_clock::time_point& when) const;
  std::string Error() const;

private:
  struct Fragment {
    uint64_t endFrame;                           // frames heard after this fragment
    std::chrono::steady_clock::time_point read;  // when it was read
    double latencySeconds;                       // age of frame `endFrame` at that moment
  };
  void Listen(void* stream, uint32_t fragmentFrames);
  // The fragment holding frame `index`, or null; under `mutex_`.
  const Fragment* FragmentHolding(uint64_t index) const;

  double rate_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // samples_, fragments_, error_
  std::vector<float> samples_;
  std::vector<Fragment> fragments_;
  std::string error_;
  std::thread thread_;
};
