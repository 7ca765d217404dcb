// Display adapters: the PCI devices of class 0x03 that the kernel lists in sysfs, named from
// the PCI ID database.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/diagnostics/LBugReport.h"

namespace {

// Where the kernel lists the PCI devices.
constexpr const char* kPCIDevicesFolder = "/sys/bus/pci/devices";
// The PCI base class of display controllers.
constexpr unsigned long kDisplayClass = 0x03;
// Bounds on what a strange sysfs or database could make us hold.
constexpr size_t kMaxDevices = 4096;
constexpr size_t kMaxIdsLine = 1024;
constexpr size_t kMaxNameLength = 259;

struct PciId {
  unsigned vendor = 0, device = 0;
};

// A small hexadecimal attribute ("0x030000\n") of a device folder.
bool ReadHexAttribute(int folder, const char* name, unsigned long& value) {
  int fd = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  char* end = nullptr;
  value = std::strtoul(text, &end, 16);
  return end != text;
}

std::vector<PciId> DisplayDevices(const char* devicesFolder) {
  std::vector<std::string> names;
  DIR* dir = opendir(devicesFolder);
  if (dir == nullptr) return {};
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (names.size() == kMaxDevices) break;
    names.emplace_back(entry->d_name);
  }
  // Bus addresses sort in bus order.
  std::sort(names.begin(), names.end());
  std::vector<PciId> found;
  for (const std::string& name : names) {
    // The entries are links to the device folders: they are followed on purpose.
    int device = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (device < 0) continue;
    unsigned long cls = 0, vendor = 0, id = 0;
    if (ReadHexAttribute(device, "class", cls) && (cls >> 16) == kDisplayClass &&
        ReadHexAttribute(device, "vendor", vendor) && ReadHexAttribute(device, "device", id)) {
      found.push_back({unsigned(vendor & 0xFFFF), unsigned(id & 0xFFFF)});
    }
    close(device);
  }
  closedir(dir);
  return found;
}

// "hhhh  Name" after `tabs` tabs: the id and the name, or false.
bool ParseIdsLine(const char* line, int tabs, unsigned& id, std::string& name) {
  for (int i = 0; i < tabs; ++i) {
    if (line[i] != '\t') return false;
  }
  line += tabs;
  if (line[0] == '\t') return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(line, &end, 16);
  if (end != line + 4 || end[0] != ' ' || end[1] != ' ') return false;
  id = unsigned(value);
  name.assign(end + 2);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return true;
}

// "Vendor Device" from the database; "PCI vvvv:dddd" for what it does not name.
std::string NameOf(FILE* ids, PciId pci) {
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "PCI %04x:%04x", pci.vendor, pci.device);
  if (ids == nullptr) return numbers;
  std::rewind(ids);
  char line[kMaxIdsLine];
  std::string vendorName;
  bool inVendor = false;
  while (std::fgets(line, sizeof line, ids) != nullptr) {
    if (line[0] == '#' || line[0] == '\n') continue;
    // The device classes follow the vendors.
    if (line[0] == 'C' && line[1] == ' ') break;
    unsigned id = 0;
    std::string name;
    if (ParseIdsLine(line, 0, id, name)) {
      if (inVendor) break;
      inVendor = id == pci.vendor;
      if (inVendor) vendorName = name;
    } else if (inVendor && ParseIdsLine(line, 1, id, name) && id == pci.device) {
      return vendorName + " " + name;
    }
  }
  return !vendorName.empty() ? vendorName + " " + (numbers + 4) : numbers;
}

}  // namespace

void _LMachineGetGPUDescriptionsFrom(const char* devicesFolder, const char* idsPath, LStringListTemplate<char>& out) {
  out.RemoveAll();
  std::vector<PciId> devices = DisplayDevices(devicesFolder);
  if (devices.empty()) return;
  FILE* ids = idsPath != nullptr ? std::fopen(idsPath, "re") : nullptr;
  for (PciId device : devices) {
    std::string name = NameOf(ids, device);
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    out.Add(name.c_str());
  }
  if (ids != nullptr) std::fclose(ids);
}

void LMachineGetGPUDescriptions(LStringListTemplate<char>& out) {
  _LMachineGetGPUDescriptionsFrom(kPCIDevicesFolder, kLPCIIdsPath, out);
}
