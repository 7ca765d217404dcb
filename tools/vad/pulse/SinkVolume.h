// The sound server's sink volume as the device's volume, and the gain the server applied.
//
// A sink's volume is one value per channel on the server's own scale, where 100% is full
// volume and 50% the slider's half-way point (a linear gain of 0.125: the scale is cubic). The
// device has one scalar between 0 and 1, which is likewise a slider's position. The two are one
// control, so the scalar is the sink's position: the average of the channels' percentages,
// capped at 1 since the device cannot go past full scale; and a scalar set on the device puts
// every channel at that position.
//
// Where the volume is applied: both PulseAudio and PipeWire's PulseAudio service attenuate a
// null sink's monitor by the sink's volume (50% reaches the monitor as samples times 0.125).
// The device hands its audio on unchanged and reports its volume, which the recorder applies;
// so that the volume is applied once, the source divides the server's gain back out of the
// monitor's samples (SinkVolumeUndo), channel by channel. A silent channel (gain 0) cannot be
// restored and stays silent, which is what the recorder makes of a volume of 0 in any case.
#pragma once

#include <pulse/volume.h>

#include <array>

float SinkVolumeScalar(const pa_cvolume& volume);

// The sink volume for a device scalar, on `channels` channels (the scalar clamped to 0..1).
pa_cvolume SinkVolumeForScalar(float scalar, uint8_t channels);

// Per channel, the factor that undoes the server's gain on the monitor's samples: 1 / gain, or
// 0 for a silent channel. Channels past the volume's own are 1.
std::array<float, 2> SinkVolumeUndo(const pa_cvolume& volume);
