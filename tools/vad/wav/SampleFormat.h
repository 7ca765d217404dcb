// The sample encodings a recording may be written in, and the one conversion from the
// device's 32-bit float: integers are rounded to nearest, clipped to full scale, and the
// clipped samples counted, so that a loud recording says how much of it was cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class SampleFormat { kFloat32, kInt16, kInt24 };

// "f32", "s16" or "s24"; false for anything else.
bool ParseSampleFormat(const std::string& text, SampleFormat& out);
const char* SampleFormatName(SampleFormat format);
inline uint16_t SampleBytes(SampleFormat format) {
  return format == SampleFormat::kInt16 ? 2 : format == SampleFormat::kInt24 ? 3 : 4;
}

// Writes `count` samples as little-endian bytes of `format` into `out` (room for count *
// SampleBytes). Float samples are copied bit for bit. Returns the number of integer samples
// that were clipped (a NaN counts, and becomes 0).
uint64_t EncodeSamples(const float* samples, size_t count, SampleFormat format, unsigned char* out);
// The same into 32-bit integers at the format's scale (for encoders that take integers).
uint64_t EncodeSamplesAsInts(const float* samples, size_t count, SampleFormat format, int32_t* out);
