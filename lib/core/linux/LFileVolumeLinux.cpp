// Volume facts on Linux: statfs for the file-system type, /proc/self/mountinfo for mount
// points, sysfs for the device behind a volume.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_set>

#include "lib/core/LFile.h"
#include "lib/core/LFileVolume.h"

namespace {

// Magic numbers of statfs's f_type (linux/magic.h), spelled out to keep the list in one place.
constexpr unsigned long kMsdosMagic = 0x4d44;
constexpr unsigned long kExfatMagic = 0x2011BAB0;
constexpr unsigned long kNtfsMagic = 0x5346544e;

bool IsNetworkMagic(unsigned long magic) {
  switch (magic) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x00C36400:  // Ceph
    case 0x73757245:  // Coda
    case 0x01021997:  // v9fs
      return true;
    default:
      return false;
  }
}

// FUSE file systems share one statfs magic, so "fuse.sshfs" and its like can be told only by the
// type in the mount table.
bool IsNetworkTypeName(const std::string& type) {
  static const std::unordered_set<std::string> kNames = {
      "nfs",  "nfs4",      "cifs",       "smb3",        "smbfs", "9p",         "afs",
      "ceph", "glusterfs", "fuse.sshfs", "fuse.rclone", "davfs", "fuse.davfs2"};
  return kNames.count(type) != 0;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p != 0; ++p) {
    // Three octal digits make one byte: \040 is 0*64 + 4*8 + 0 = 32, a blank. The tests run left
    // to right and stop at the terminator, so a short tail is copied as it stands.
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
      out.push_back(char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0')));
      p += 3;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

// Picks the mount whose point is the longest leading part of realPath, which must be resolved
// already because the comparison is plain text. type may be null; a longer type name is cut to
// typeSize.
bool LFileFindMount(const char* mountinfo, const char* realPath, char* mountPoint, char* type, size_t typeSize) {
  FILE* file = std::fopen(mountinfo, "re");
  if (file == nullptr) return false;
  char* line = nullptr;
  size_t capacity = 0;
  size_t best = 0;
  bool any = false;
  std::string bestPoint;
  std::string bestType;
  while (getline(&line, &capacity, file) > 0) {
    // id parent major:minor root mount-point options [optional...] - type source super
    char* fields[5] = {};
    char* save = nullptr;
    char* token = strtok_r(line, " \n", &save);
    for (int i = 0; i < 5 && token != nullptr; ++i) {
      fields[i] = token;
      // After the fifth field no token is drawn, so the search for "-" starts right behind the
      // mount point.
      token = i < 4 ? strtok_r(nullptr, " \n", &save) : nullptr;
    }
    if (fields[4] == nullptr) continue;
    const char* fsType = nullptr;
    // The number of optional fields varies from line to line; the lone "-" marks where they end,
    // and the type is the token after it.
    while ((token = strtok_r(nullptr, " \n", &save)) != nullptr) {
      if (std::strcmp(token, "-") == 0) {
        fsType = strtok_r(nullptr, " \n", &save);
        break;
      }
    }
    std::string point = Unescape(fields[4]);
    size_t n = point.size();
    // A match must end at a component: "/mnt/data" covers "/mnt/data/x" but not "/mnt/database".
    // The root has length 1 and covers every absolute path, hence its own case.
    bool prefix =
        n != 0 && std::strncmp(realPath, point.c_str(), n) == 0 && (n == 1 || realPath[n] == 0 || realPath[n] == '/');
    // Later lines over the same point are mounts on top; >= keeps the last.
    if (prefix && n >= best) {
      best = n;
      bestPoint = point;
      bestType = fsType ? fsType : "";
      any = true;
    }
  }
  std::free(line);
  std::fclose(file);
  // A mount point too long for the caller's buffer fails the lookup instead of being cut to some
  // other folder.
  if (!any || bestPoint.size() >= kLFilePathSize) return false;
  std::memcpy(mountPoint, bestPoint.c_str(), bestPoint.size() + 1);
  if (type != nullptr && typeSize != 0) std::snprintf(type, typeSize, "%s", bestType.c_str());
  return true;
}

namespace {

struct Mount {
  char mountPoint[kLFilePathSize];
  char type[128];
};

// The kernel lists mount points without symbolic links, so path is resolved first; a path that
// does not exist therefore has no mount here.
bool FindMount(const char* path, Mount& found) {
  char real[PATH_MAX];
  if (path == nullptr || path[0] == 0 || realpath(path, real) == nullptr) return false;
  return LFileFindMount("/proc/self/mountinfo", real, found.mountPoint, found.type, sizeof found.type);
}

bool ReadFlag(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return false;
  int c = std::fgetc(f);
  std::fclose(f);
  return c == '1';
}

}  // namespace

bool LFileGetVolumeFacts(const char* path, LFileVolumeFacts& facts) {
  struct statfs fs;
  struct stat info;
  if (path == nullptr || statfs(path, &fs) != 0 || stat(path, &info) != 0) return false;
  facts = LFileVolumeFacts{};
  facts.bLocal = !IsNetworkMagic(static_cast<unsigned long>(fs.f_type));
  if (facts.bLocal) {
    Mount mount;
    // The magic number did not show a network; the mount's type name is the second test, for
    // network file systems behind FUSE.
    if (FindMount(path, mount) && IsNetworkTypeName(mount.type)) facts.bLocal = false;
  }
  if (major(info.st_dev) == 0) {
    // No block device (memory, overlay and network file systems): nothing to take out.
    facts.bInternal = facts.bLocal;
    return true;
  }
  char link[64];
  // For device 8:1 this is /sys/dev/block/8:1, a link; its resolved path names the disk and the
  // buses above it, which LFileClassifyBlockDevice searches.
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(info.st_dev), minor(info.st_dev));
  char device[PATH_MAX];
  if (realpath(link, device) == nullptr) {
    facts.bInternal = true;
    return true;
  }
  LFileClassifyBlockDevice(device, facts);
  return true;
}

void LFileClassifyBlockDevice(const char* deviceFolder, LFileVolumeFacts& facts) {
  // A partition's own folder sits inside its disk's, which carries the removable flag.
  std::string disk = deviceFolder;
  // "block/sdb/sdb1" holds a "partition" file, so the last component goes and "block/sdb" remains;
  // a whole disk is left as it is.
  if (access((disk + "/partition").c_str(), F_OK) == 0) disk = disk.substr(0, disk.rfind('/'));
  facts.bRemovable = ReadFlag(disk + "/removable");
  // Disks on USB report removable 0 when their medium is fixed, yet they are external.
  facts.bInternal = !facts.bRemovable && disk.find("/usb") == std::string::npos;
}

bool LFileGetVolumeMountPoint(const char* path, char* out) {
  Mount mount;
  if (!FindMount(path, mount)) return false;
  std::memcpy(out, mount.mountPoint, std::strlen(mount.mountPoint) + 1);
  return true;
}

bool LFileGetVolumeTypeName(const char* path, char* out, size_t size) {
  struct statfs fs;
  if (path == nullptr || size == 0 || statfs(path, &fs) != 0) return false;
  unsigned long magic = static_cast<unsigned long>(fs.f_type);
  const char* name = nullptr;
  if (magic == kMsdosMagic) {
    // The FAT variant follows from the cluster count, which statfs reports as f_blocks.
    unsigned long long clusters = fs.f_blocks;
    // 4084 clusters give FAT12, 4085 to 65524 FAT16, and 65525 or more FAT32.
    name = clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
  } else if (magic == kExfatMagic) {
    name = "EXFAT";
  } else if (magic == kNtfsMagic) {
    name = "NTFS";
  }
  Mount mount;
  // name may point into mount, so mount has to live until the copy below. When no mount is found
  // the result is an empty name, still with true.
  if (name == nullptr && FindMount(path, mount)) name = mount.type;
  std::snprintf(out, size, "%s", name ? name : "");
  return true;
}

// Counts the mounts that sit on a device of this machine and are not read-only. A filesystems list
// that cannot be opened only leaves deviceless empty; a mounts list that cannot be opened gives 0.
int LFileCountWritableDrives(const char* mounts, const char* filesystems) {
  std::unordered_set<std::string> deviceless;
  if (FILE* f = std::fopen(filesystems, "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char flag[32] = {};
      char type[128] = {};
      // "nodev sysfs" yields two words and is kept; a type that needs a device stands alone on its
      // line, so sscanf returns 1.
      if (std::sscanf(line, "%31s %127s", flag, type) == 2 && std::strcmp(flag, "nodev") == 0) {
        deviceless.insert(type);
      }
    }
    std::fclose(f);
  }
  FILE* f = std::fopen(mounts, "re");
  if (f == nullptr) return 0;
  int count = 0;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, f) > 0) {
    char source[PATH_MAX];
    char point[PATH_MAX];
    char type[128];
    char options[1024];
    if (std::sscanf(line, "%4095s %4095s %127s %1023s", source, point, type, options) != 4) {
      continue;
    }
    std::string base = type;
    base = base.substr(0, base.find('.'));  // "fuse.sshfs" is a kind of "fuse"
    if (deviceless.count(type) != 0 || deviceless.count(base) != 0) continue;
    if (IsNetworkTypeName(type)) continue;
    bool readOnly = false;
    char* save = nullptr;
    // Whole options are compared, so "errors=remount-ro" does not pass for "ro".
    for (char* option = strtok_r(options, ",", &save); option != nullptr; option = strtok_r(nullptr, ",", &save)) {
      if (std::strcmp(option, "ro") == 0) readOnly = true;
    }
    if (!readOnly) ++count;
  }
  std::free(line);
  std::fclose(f);
  return count;
}

int LFileCountSystemWritableDrives() { return LFileCountWritableDrives("/proc/self/mounts", "/proc/filesystems"); }
