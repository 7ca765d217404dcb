// The write system calls this process has made, for the tests that show how few writes the
// recording's batches cost. For the WAV writer's and the recording's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

// Writes a sanitizer build's runtime makes of its own during a test (it probes memory through a
// pipe now and then), allowed on top of what a test counts.
inline constexpr uint64_t kRuntimeWrites = 4;

inline uint64_t WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value)
    if (field == "syscw:") return value;
  ADD_FAILURE() << "no syscw: in /proc/self/io";
  return 0;
}
