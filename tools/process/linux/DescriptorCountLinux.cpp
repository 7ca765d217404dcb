// Descriptor and memory counts from /proc.
#include "tools/process/DescriptorCount.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace pelkin::process {
namespace {

// Entries of a /proc/PID/fd folder (for this process, the one that lists it included); -1 when
// it cannot be opened.
int CountEntries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

size_t CountOpenDescriptors() {
  const int count = CountEntries("/proc/self/fd");
  return count < 0 ? 0 : static_cast<size_t>(count);
}

int CountOpenDescriptors(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace pelkin::process
