// The volume control's mapping between its scalar (0 to 1) and decibels (-96 to +6 dB), a
// square law, computed in Float32 throughout so that both directions give the same bits on
// every build.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cmath>

inline constexpr Float32 kLVADVolumeMinDB = -96.0f;
inline constexpr Float32 kLVADVolumeMaxDB = 6.0f;
inline constexpr Float32 kLVADVolumeSpanDB = kLVADVolumeMaxDB - kLVADVolumeMinDB;  // 102

inline Float32 LVADClampScalar(Float32 scalar) {
  if (scalar < 0.0f) return 0.0f;
  if (scalar > 1.0f) return 1.0f;
  return scalar;
}

inline Float32 LVADVolumeScalarToDB(Float32 scalar) {
  scalar = LVADClampScalar(scalar);
  return scalar * scalar * kLVADVolumeSpanDB + kLVADVolumeMinDB;
}

inline Float32 LVADVolumeDBToScalar(Float32 dB) {
  if (dB < kLVADVolumeMinDB) dB = kLVADVolumeMinDB;
  if (dB > kLVADVolumeMaxDB) dB = kLVADVolumeMaxDB;
  return std::sqrt((dB + 96.0f) / kLVADVolumeSpanDB);
}
