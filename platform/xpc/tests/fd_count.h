// Counts this process's open descriptors, to show that a test or a fuzz input leaves none
// behind. Both figures of a comparison come from the same function, so the listing's own
// descriptor cancels out.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <string>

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

// "fd=target " for every open descriptor, so that a leak report shows what was left open.
inline std::string ListOpenDescriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    if (readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1) < 0)
      target[0] = '?';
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
