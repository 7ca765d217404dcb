// Checking one row of a property table through the interface table: has, settable, size, and
// the value at the reported size and around it.
#pragma once

#include "driver/tests/LVADTestDriver.h"

#include <cstdint>
#include <string>
#include <vector>

// What GetPropertyData writes for a row.
struct LVADExpected {
  enum class Shape {
    Fixed,   // a value of one size: the whole of it, '!siz' for a smaller buffer
    List,    // whole entries as they fit, never an error
    String,  // a CFStringRef (a fixed 8-byte value) with this text
  } shape = Shape::Fixed;
  std::vector<uint8_t> bytes;  // Fixed and List: the complete value
  std::size_t entry = 0;       // List: bytes per entry
  std::string text;            // String
};

template <typename T>
std::vector<uint8_t> LVADBytesOf(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::size_t at = 0;
  for (const T& v : values) {
    std::memcpy(out.data() + at, &v, sizeof(T));
    at += sizeof(T);
  }
  return out;
}

inline LVADExpected LVADFixedBytes(std::vector<uint8_t> bytes) {
  LVADExpected e;
  e.shape = LVADExpected::Shape::Fixed;
  e.bytes = std::move(bytes);
  return e;
}
inline LVADExpected LVADListBytes(std::vector<uint8_t> bytes, std::size_t entry) {
  LVADExpected e;
  e.shape = LVADExpected::Shape::List;
  e.bytes = std::move(bytes);
  e.entry = entry;
  return e;
}
inline LVADExpected LVADU32(UInt32 value) { return LVADFixedBytes(LVADBytesOf<UInt32>({value})); }
inline LVADExpected LVADF32(Float32 value) { return LVADFixedBytes(LVADBytesOf<Float32>({value})); }
inline LVADExpected LVADF64s(std::initializer_list<Float64> values) {
  return LVADFixedBytes(LVADBytesOf<Float64>(values));
}
inline LVADExpected LVADFixedU32s(std::initializer_list<UInt32> values) {
  return LVADFixedBytes(LVADBytesOf<UInt32>(values));
}
inline LVADExpected LVADIDs(std::initializer_list<UInt32> ids) {
  return LVADListBytes(LVADBytesOf<UInt32>(ids), sizeof(UInt32));
}
inline LVADExpected LVADRanges(std::initializer_list<Float64> minMaxPairs) {
  return LVADListBytes(LVADBytesOf<Float64>(minMaxPairs), sizeof(AudioValueRange));
}
inline LVADExpected LVADStr(const char* text) {
  LVADExpected e;
  e.shape = LVADExpected::Shape::String;
  e.text = text;
  return e;
}

struct LVADPropertyCase {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  AudioObjectPropertyElement element;
  bool has;
  bool settable;
  UInt32 size;  // the size query's answer
  LVADExpected value;
};

// Runs every check of one row; failures name the row.
void LVADCheckPropertyCase(AudioServerPlugInDriverRef driver, const LVADPropertyCase& row);

std::string LVADCaseName(const LVADPropertyCase& row);
