// Machine and memory figures from /proc, /sys and the resource limits.
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/core/LSystemMachine.h"

namespace {

// System files are small; the bound keeps a strange mount from making us read a lot.
constexpr size_t kLSystemFileMaxBytes = 1024 * 1024;

std::string ReadSystemFile(const char* path) {
  // /proc and /sys files report a size of 0 or 4096 whatever they hold; read by content.
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  // fread fills whole 4096-byte blocks until the end of the file, so the text stops at 256 blocks,
  // 1 MiB.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < kLSystemFileMaxBytes) {
    text.append(buffer, n);
  }
  std::fclose(file);
  return text;
}

// out has to hold 260 bytes; a longer line is cut.
void CopyLine(char* out, const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  std::snprintf(out, 260, "%s", line.c_str());
}

// A "Name:   123 kB" field of /proc/meminfo, in bytes.
bool MeminfoField(const std::string& text, const char* name, uint64_t& bytes) {
  // The newline in front keeps "Active" from matching inside "Inactive", and the colon keeps it
  // off "Active(anon)"; the first line gets its newline from the next statement.
  std::string key = std::string("\n") + name + ":";
  size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return false;
  unsigned long long kb = 0;
  // at counts the newline put in front, which text lacks, so 1 comes off: "MemTotal" on the first
  // line has at 0 and a key of 10 characters, and the number is read from offset 9, behind the
  // colon.
  if (std::sscanf(text.c_str() + at + key.size() - 1, "%llu", &kb) != 1) return false;
  bytes = uint64_t(kb) * 1024;
  return true;
}

}  // namespace

bool LReadMemoryFigures(LMemoryFigures& figures) {
  figures = LMemoryFigures{};
  std::string meminfo = ReadSystemFile("/proc/meminfo");
  bool ok = MeminfoField(meminfo, "MemTotal", figures.nPhysical) && MeminfoField(meminfo, "MemFree", figures.nFree) &&
            MeminfoField(meminfo, "Active", figures.nActive) && MeminfoField(meminfo, "Inactive", figures.nInactive);
  // Unevictable is optional: its absence leaves nWired as reset and does not change ok.
  MeminfoField(meminfo, "Unevictable", figures.nWired);
  unsigned long long pages = 0;
  std::string statm = ReadSystemFile("/proc/self/statm");
  // The first figure of statm is the total size in pages; 2560 pages of 4096 bytes make 10 MiB.
  if (std::sscanf(statm.c_str(), "%llu", &pages) == 1) {
    figures.nProcessVirtual = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
  }
  struct rlimit limit {};
  if (getrlimit(RLIMIT_DATA, &limit) == 0) {
    figures.bDataLimitKnown = true;
    figures.nDataLimit = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_cur);
  }
  return ok;
}

bool LIsOS64Bit() {
  struct utsname name {};
  return uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0;
}

void LMachineGetDeviceModel(char* out) { CopyLine(out, ReadSystemFile("/sys/class/dmi/id/product_name")); }

void LMachineGetDeviceManufacturer(char* out) { CopyLine(out, ReadSystemFile("/sys/class/dmi/id/sys_vendor")); }

void LMachineGetCPUArchitecture(char* out) {
  struct utsname name {};
  std::snprintf(out, 260, "%s", uname(&name) == 0 ? name.machine : "");
}

void LMachineGetCPUDescription(char* out) {
  std::string cpuinfo = ReadSystemFile("/proc/cpuinfo");
  // Only the first processor's entry is used; without one, out stays empty.
  size_t at = cpuinfo.find("model name");
  out[0] = 0;
  if (at == std::string::npos) return;
  size_t colon = cpuinfo.find(':', at);
  if (colon == std::string::npos) return;
  size_t start = cpuinfo.find_first_not_of(' ', colon + 1);
  CopyLine(out, start == std::string::npos ? "" : cpuinfo.substr(start));
}
