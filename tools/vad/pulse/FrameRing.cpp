/*
 * Addresses a flat sample array with two running frame numbers, reduced modulo the capacity only
 * when samples are copied. Writing moves the read position forward to make room before it copies.
 * Their difference, the fill level, thus stays within the capacity.
 */
#include "tools/vad/pulse/FrameRing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr uint64_t kChannels = 2;
}

FrameRing::FrameRing(uint32_t capacityFrames, double sampleRate)
    : capacity_(std::max<uint32_t>(capacityFrames, 1)), sampleRate_(sampleRate), samples_(capacity_ * kChannels) {}

void FrameRing::CopyIn(const float* frames, uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    // With 8 slots, five frames from position 5 go in as a run of 3, then 2 from slot 0.
    const uint64_t at = (writePos_ + done) % capacity_;
    const uint64_t run = std::min(count - done, capacity_ - at);
    float* to = samples_.data() + at * kChannels;
    if (frames)
      std::memcpy(to, frames + done * kChannels, run * kChannels * sizeof(float));
    else
      std::memset(to, 0, run * kChannels * sizeof(float));
    done += run;
  }
}

uint64_t FrameRing::Write(const float* frames, uint64_t count, int64_t captureNs) {
  // Anchored before any skip, so the time belongs to the caller's first frame even if that is
  // dropped below.
  if (captureNs >= 0) {
    anchored_ = true;
    anchorPos_ = writePos_;
    anchorNs_ = captureNs;
  }
  uint64_t dropped = 0;
  // Only the newest `capacity_` frames of an oversize write can survive; whatever was waiting
  // goes too.
  if (count > capacity_) {
    const uint64_t skip = count - capacity_;
    dropped += Available() + skip;
    if (frames) frames += skip * kChannels;
    writePos_ += skip;
    readPos_ = writePos_;
    count = capacity_;
  }
  const uint64_t room = capacity_ - Available();
  if (count > room) {
    dropped += count - room;
    readPos_ += count - room;
  }
  CopyIn(frames, count);
  writePos_ += count;
  return dropped;
}

bool FrameRing::Read(float* out, uint64_t count, int64_t& captureNs) {
  if (count > Available()) return false;
  captureNs = -1;
  if (anchored_) {
    // For a frame older than the anchor the unsigned difference wraps; the signed cast makes it
    // negative again, such as -200.
    const double offsetFrames = static_cast<double>(static_cast<int64_t>(readPos_ - anchorPos_));
    captureNs = anchorNs_ + static_cast<int64_t>(std::llround(offsetFrames * 1e9 / sampleRate_));
  }
  uint64_t done = 0;
  while (done < count) {
    const uint64_t at = (readPos_ + done) % capacity_;
    const uint64_t run = std::min(count - done, capacity_ - at);
    std::memcpy(out + done * kChannels, samples_.data() + at * kChannels, run * kChannels * sizeof(float));
    done += run;
  }
  readPos_ += count;
  return true;
}

void FrameRing::Clear() {
  // Numbering carries on from the write position.
  readPos_ = writePos_;
  anchored_ = false;
}
