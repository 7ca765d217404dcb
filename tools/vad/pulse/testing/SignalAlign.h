// Finding a known stereo signal inside a capture by cross-correlation, for checking that what
// was played into the sound server arrived unchanged.
#pragma once

#include <cstdint>
#include <vector>

struct Alignment {
  int64_t offsetFrames = -1;  // where the reference starts in the capture; -1 when it cannot fit
  double correlation = 0;     // normalised correlation of both channels there, 1 for an exact copy
};

// `reference` and `capture` are interleaved stereo. The offset is the peak of the left
// channels' cross-correlation, normalised by the capture's energy under the reference so that
// a loud stretch elsewhere cannot win; the correlation is then measured on both channels.
Alignment AlignStereo(const std::vector<float>& reference, const std::vector<float>& capture);
