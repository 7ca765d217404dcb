/*
 * Maps between per-channel volumes and one scalar by slider position, and inverts the server's
 * linear gain. The scalar works on percentages, the undo on the cubic gain, so the two must not be
 * mixed.
 */
#include "tools/vad/pulse/SinkVolume.h"

#include <algorithm>
#include <cmath>

float SinkVolumeScalar(const pa_cvolume& volume) {
  if (!pa_cvolume_valid(&volume) || volume.channels == 0) return 0.0f;
  double sum = 0;
  for (uint8_t c = 0; c < volume.channels; ++c) sum += static_cast<double>(volume.values[c]) / PA_VOLUME_NORM;
  // Capped after averaging, not per channel: 150% and 0% give 0.75, where capping first would give
  // 0.5.
  return static_cast<float>(std::clamp(sum / volume.channels, 0.0, 1.0));
}

pa_cvolume SinkVolumeForScalar(float scalar, uint8_t channels) {
  const double position = std::clamp(static_cast<double>(scalar), 0.0, 1.0);
  pa_cvolume volume;
  pa_cvolume_set(&volume, channels, static_cast<pa_volume_t>(std::lround(position * PA_VOLUME_NORM)));
  return volume;
}

std::array<float, 2> SinkVolumeUndo(const pa_cvolume& volume) {
  std::array<float, 2> undo{1.0f, 1.0f};
  if (!pa_cvolume_valid(&volume)) return undo;
  for (uint8_t c = 0; c < volume.channels && c < undo.size(); ++c) {
    // The same float gain the server multiplies by, so that dividing restores the sample
    // within one rounding.
    const double gain = pa_sw_volume_to_linear(volume.values[c]);
    undo[c] = gain > 0 ? static_cast<float>(1.0 / gain) : 0.0f;
  }
  return undo;
}
