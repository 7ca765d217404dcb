// Where the audio server host's output audio comes from: a test tone, a WAV file, silence or
// a live sound server. The host opens one source for the device's format, then asks it for one
// period of interleaved stereo float32 on every I/O cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class AudioSource {
public:
  virtual ~AudioSource() = default;

  // Prepares the source for the device's rate and the host's period. False, with a one-line
  // message saying what went wrong and what to do, when the source cannot serve that format.
  virtual bool Open(double sampleRate, uint32_t periodFrames, std::string& error) = 0;
  // Fills `frameCount` frames (2 × frameCount floats), called on the host's real-time I/O
  // thread. A source that paces the I/O (a live sound server) blocks until a period is
  // available and returns false when none came within its own time-out; the others return at
  // once. A source that has run dry fills silence.
  virtual bool Read(float* interleaved, uint32_t frameCount) = 0;
  // True when the host must run its cycles at the source's pace rather than by the driver's
  // zero time stamps.
  virtual bool PacesIO() const { return false; }
  // True once a finite source (a WAV file) has delivered all its frames.
  virtual bool Finished() const { return false; }
  virtual void Close() {}
  // The device's volume was set from the host's side (`vad volume`); a source that has a
  // volume of its own (a sound server's sink) follows it.
  virtual void SetVolume(float scalar) { (void)scalar; }

  // Set by the host before Open: a volume change made at the source (a sound server's sink
  // volume), as a scalar between 0 and 1, to be set on the device's volume control.
  std::function<void(float scalar)> onVolumeChanged;
};
