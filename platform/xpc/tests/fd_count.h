// Counts this process's open descriptors, to show that a test leaves none behind.
#pragma once

#include <dirent.h>

#include <cstddef>

inline size_t CountOpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

#include <unistd.h>
#include <string>
inline std::string ListOpenDescriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
    out += std::string(entry->d_name) + "=" + target + " ";
  }
  closedir(dir);
  return out;
}

class FdBaseline {
public:
  FdBaseline() : before_(CountOpenDescriptors()) {}
  size_t Before() const { return before_; }
  size_t Now() const { return CountOpenDescriptors(); }
  bool Unchanged() const { return Now() == before_; }

private:
  size_t before_;
};
