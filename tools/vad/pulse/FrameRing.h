// A fixed ring of interleaved stereo float32 frames between the sound server's stream and the
// host's I/O thread, with the capture time of the frames it holds.
//
// Frames are numbered from the first one ever written; the ring keeps one anchor (the number
// of a frame and the host time at which the sink rendered it) and derives the capture time of
// any other frame from the rate, which holds because lost frames are written as silence and the
// numbering never skips. When a write would overflow, the oldest frames are dropped.
//
// Not synchronised: the owner holds its own lock around every call.
#pragma once

#include <cstdint>
#include <vector>

class FrameRing {
public:
  FrameRing(uint32_t capacityFrames, double sampleRate);

  // Appends `count` frames, or silence when `frames` is null. `captureNs` (host clock) is when
  // the first of them was rendered, or negative when not known. Returns the frames dropped from
  // the front to make room.
  uint64_t Write(const float* frames, uint64_t count, int64_t captureNs);
  // Takes `count` frames when that many are waiting; false and nothing taken otherwise.
  // `captureNs` receives the capture time of the first frame taken, or -1 when not known.
  bool Read(float* out, uint64_t count, int64_t& captureNs);
  void Clear();

  uint64_t Available() const { return writePos_ - readPos_; }
  uint64_t Capacity() const { return capacity_; }

private:
  void CopyIn(const float* frames, uint64_t count);

  uint64_t capacity_;
  double sampleRate_;
  std::vector<float> samples_;
  uint64_t readPos_ = 0, writePos_ = 0;
  bool anchored_ = false;
  uint64_t anchorPos_ = 0;
  int64_t anchorNs_ = 0;
};
