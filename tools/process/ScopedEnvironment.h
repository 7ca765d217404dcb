// ScopedEnvironment: sets (or, with null, unsets) one environment variable of this process for
// the object's lifetime, and puts back what was there before.
//
// The environment is process-wide and not thread-safe: use it only while no other thread of
// the process reads or writes the environment.
#pragma once

#include <string>

namespace pelkin::process {

class ScopedEnvironment {
public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace pelkin::process
