// The sound server's sink volume as the device's volume scalar.
//
// A sink's volume is one value per channel on the server's own (cubic) scale; the device has a
// single scalar between 0 and 1. The scalar is the average of the channels' linear gains,
// capped at 1 since the device cannot amplify past full scale.
#pragma once

#include <pulse/volume.h>

float SinkVolumeScalar(const pa_cvolume& volume);
