// The demo's built-in signal: two seconds of stereo float in which every sample differs from
// its neighbours and from the other channel (a rising sweep on the left, a falling one on the
// right, each with a little deterministic noise), so that a lost, doubled, swapped or altered
// frame always shows in the comparison.
#pragma once

#include <cstdint>
#include <vector>

std::vector<float> MakeDemoSignal(double sampleRate, double seconds);
