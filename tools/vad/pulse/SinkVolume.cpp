#include "tools/vad/pulse/SinkVolume.h"

#include <algorithm>

float SinkVolumeScalar(const pa_cvolume& volume) {
  if (!pa_cvolume_valid(&volume)) return 0.0f;
  double sum = 0;
  for (uint8_t c = 0; c < volume.channels; ++c) sum += pa_sw_volume_to_linear(volume.values[c]);
  return static_cast<float>(std::clamp(sum / volume.channels, 0.0, 1.0));
}
