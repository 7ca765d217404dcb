/*
 * Both encoders pass each sample through ToInt, which scales, rounds and limits it and adds to the
 * caller's clip count. They differ only in output: packed bytes or one int32_t per sample. Float
 * output bypasses this in EncodeSamples alone.
 */
#include "tools/vad/wav/SampleFormat.h"

#include <cmath>
#include <cstring>

namespace {

// Symmetric full scale: -1.0 and 1.0 map to the extremes less one step, so neither clips.
int32_t FullScale(SampleFormat format) { return format == SampleFormat::kInt16 ? 32767 : 8388607; }

inline int32_t ToInt(float sample, int32_t full, uint64_t& clipped) {
  // NaN would fail both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(sample)) {
    ++clipped;
    return 0;
  }
  // Rounding precedes the range tests, so at s16 1.00001 gives 32767.33, becomes 32767 and is not
  // counted as clipped.
  const double scaled = std::nearbyint(static_cast<double>(sample) * full);
  if (scaled > full) {
    ++clipped;
    return full;
  }
  if (scaled < -full) {
    ++clipped;
    return -full;
  }
  return static_cast<int32_t>(scaled);
}

}  // namespace

// On false, out keeps its previous value.
bool ParseSampleFormat(const std::string& text, SampleFormat& out) {
  if (text == "f32")
    out = SampleFormat::kFloat32;
  else if (text == "s16")
    out = SampleFormat::kInt16;
  else if (text == "s24")
    out = SampleFormat::kInt24;
  else
    return false;
  return true;
}

const char* SampleFormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::kInt16:
      return "s16";
    case SampleFormat::kInt24:
      return "s24";
    case SampleFormat::kFloat32:
      break;
  }
  return "f32";
}

uint64_t EncodeSamples(const float* samples, size_t count, SampleFormat format, unsigned char* out) {
  if (format == SampleFormat::kFloat32) {
    static_assert(sizeof(float) == 4);
    std::memcpy(out, samples, count * sizeof(float));  // little-endian host
    return 0;
  }
  uint64_t clipped = 0;
  const int32_t full = FullScale(format);
  const size_t bytes = SampleBytes(format);
  for (size_t i = 0; i < count; ++i) {
    // Unsigned two's complement keeps the sign in the low bytes: -2 in s24 is written FE FF FF.
    const auto value = static_cast<uint32_t>(ToInt(samples[i], full, clipped));
    for (size_t b = 0; b < bytes; ++b) out[i * bytes + b] = static_cast<unsigned char>(value >> (8 * b));
  }
  return clipped;
}

uint64_t EncodeSamplesAsInts(const float* samples, size_t count, SampleFormat format, int32_t* out) {
  uint64_t clipped = 0;
  // Anything but kInt16, kFloat32 included, gets the 24-bit scale here.
  const int32_t full = FullScale(format);
  for (size_t i = 0; i < count; ++i) out[i] = ToInt(samples[i], full, clipped);
  return clipped;
}
