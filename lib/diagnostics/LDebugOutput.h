// The library's debug output: one formatted line on the standard error stream, fault reports
// that leave no trace in these builds, and a debug object that checks nothing.
#pragma once

#include "lib/core/LStringFormat.h"

inline constexpr int kLDebugOutputSize = 512;

void OutputDebugStringF(const char* format, ...) LFORMAT_PRINTF(1, 2);
void LRDFAULT(const char* text);
void LRDFAULT(const char* text, int value);
void LRDFAULTF(const char* format, ...) LFORMAT_PRINTF(1, 2);

class LDebugObject {
public:
  LDebugObject() {}
  LDebugObject(const LDebugObject&) {}
  LDebugObject& operator=(const LDebugObject&) { return *this; }
  ~LDebugObject() {}
  void DebugTestObjectExists() const {}
};
inline void LDebugObjectTestObjectExists(const void*) {}
inline void LDebugObjectTestObjectExists(const LDebugObject*) {}
