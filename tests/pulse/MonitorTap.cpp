/*
 * Records a sink's monitor on a thread of its own and notes, for each fragment, when it was read
 * and how old the stream then was. Start opens the stream and hands it to the thread, which alone
 * reads and frees it. Samples and fragment notes grow together under one mutex, so a frame's index
 * leads to its fragment and from there to its render time.
 */
#include "tests/pulse/MonitorTap.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>

bool MonitorTap::Start(const std::string& server, const std::string& sink, double rate, uint32_t fragmentFrames,
                       std::string& error) {
  rate_ = rate;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // In bytes, for two float channels: 512 frames ask for 4096 bytes.
  attr.fragsize = fragmentFrames * 2 * sizeof(float);
  int code = 0;
  const std::string monitor = sink + ".monitor";
  pa_simple* stream = pa_simple_new(server.c_str(), "vad latency tap", PA_STREAM_RECORD, monitor.c_str(), "monitor tap",
                                    &spec, nullptr, &attr, &code);
  if (stream == nullptr) {
    error = "cannot record " + monitor + ": " + pa_strerror(code);
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this, stream, fragmentFrames] { Listen(stream, fragmentFrames); });
  return true;
}

void MonitorTap::Stop() {
  stop_ = true;
  // The flag is looked at only between reads, so the join first waits for a blocked read to
  // return.
  if (thread_.joinable()) thread_.join();
}

void MonitorTap::Listen(void* opaque, uint32_t fragmentFrames) {
  auto* stream = static_cast<pa_simple*>(opaque);
  std::vector<float> fragment(2 * fragmentFrames);
  while (!stop_) {
    int code = 0;
    if (pa_simple_read(stream, fragment.data(), fragment.size() * sizeof(float), &code) < 0) {
      std::lock_guard lock(mutex_);
      // Ends the listening but keeps what was heard so far; the reason stays readable through
      // Error().
      error_ = std::string("monitor read failed: ") + pa_strerror(code);
      break;
    }
    const auto read = std::chrono::steady_clock::now();
    const pa_usec_t latency = pa_simple_get_latency(stream, &code);
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), fragment.begin(), fragment.end());
    // Comes after the insert, so that the end frame is the index of the next frame to be read, the
    // one the latency belongs to.
    fragments_.push_back({samples_.size() / 2, read, static_cast<double>(latency) / 1e6});
  }
  pa_simple_free(stream);
}

uint64_t MonitorTap::Frames() const {
  std::lock_guard lock(mutex_);
  return samples_.size() / 2;
}

std::vector<float> MonitorTap::Samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::string MonitorTap::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

const MonitorTap::Fragment* MonitorTap::FragmentHolding(uint64_t index) const {
  // Finds the first fragment that ends beyond the index: with ends at 480 and 960, frame 479 is in
  // the first and frame 480 in the second.
  const auto it = std::upper_bound(fragments_.begin(), fragments_.end(), index,
                                   [](uint64_t i, const Fragment& f) { return i < f.endFrame; });
  return it == fragments_.end() ? nullptr : &*it;
}

// At 48000 frames a second, with a fragment ending at frame 960 and a latency of 5 ms, frame 480
// was rendered 5 + 10 = 15 ms before the read.
bool MonitorTap::RenderedAt(uint64_t index, std::chrono::steady_clock::time_point& when) const {
  std::lock_guard lock(mutex_);
  const Fragment* fragment = FragmentHolding(index);
  if (fragment == nullptr) return false;
  // Frame `endFrame` was rendered `latency` before the read, and each earlier frame one
  // sample time before the next.
  const double before = fragment->latencySeconds + static_cast<double>(fragment->endFrame - index) / rate_;
  when = fragment->read -
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(before));
  return true;
}
