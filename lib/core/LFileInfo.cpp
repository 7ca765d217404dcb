// LFile: existence tests and file and volume properties.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CoreFoundation/CoreFoundation.h>

#include "lib/core/LFile.h"
#include "lib/core/LFileSearchPath.h"
#include "lib/core/LFileVolume.h"

namespace {

// Tells whether paths exist and what the files and volumes behind them are like. Existence is
// asked of access first and of CoreFoundation, through this helper, only when that fails. File
// properties come from stat and statx, while volume answers rest on facts gathered by the
// LFileVolume functions. Most failures turn into a plain false, zero or default, so a caller
// cannot tell "no" from "could not find out".
bool IsReachable(const char* path, bool isDirectory) {
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path),
                                                         CFIndex(std::strlen(path)), isDirectory);
  if (url == nullptr) return false;
  bool reachable = CFURLResourceIsReachable(url, nullptr);
  CFRelease(url);
  return reachable;
}

}  // namespace

bool LFile::TestFileExists(const char* path) {
  if (path == nullptr) return false;
  if (access(path, F_OK) == 0) return true;
  // An empty path is settled here and never reaches the URL code.
  if (path[0] == 0 && errno == ENOENT) return false;
  return IsReachable(path, false);
}

bool LFile::TestFolderExists(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  if (access(path, F_OK) == 0) return true;
  return IsReachable(path, true);
}

bool LFile::TestFileLocked(const char* path) {
  struct statx info;
  if (path == nullptr || statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &info) != 0) return false;
  // The mask tells which attributes the file system reports at all, so a flag counts only when its
  // mask bit is set too.
  return (info.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0 && (info.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
}

bool LFile::GetFileLastWriteAndSize64(const char* path, long& lastWrite, unsigned long long& size) {
  struct stat info;
  if (path == nullptr || stat(path, &info) != 0) {
    // Only lastWrite is reset when the file cannot be read; size keeps the caller's value.
    lastWrite = 0;
    return false;
  }
  lastWrite = long(info.st_mtime);
  size = static_cast<unsigned long long>(info.st_size);
  // An empty file also gives false, though both outputs have been filled in by then.
  return lastWrite != 0 && size != 0;
}

bool LFile::GetFileAddedTime(long& added, const char* path) {
  // No metadata index records when a file was added; its birth time stands in.
  struct statx info;
  // statx can succeed without supplying a birth time, so the returned mask has to be checked as
  // well.
  if (path == nullptr || statx(AT_FDCWD, path, 0, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) {
    added = 0;
    return false;
  }
  added = long(info.stx_btime.tv_sec);
  return true;
}

long LFile::GetFileAddedTime(const char* path) {
  long added = 0;
  GetFileAddedTime(added, path);
  return added;
}

bool LFile::IsNetworkPath(const char* path) {
  LFileVolumeFacts facts;
  // When the facts cannot be read, this and IsOnLocalDrive are both false, so one is not the
  // negation of the other.
  return LFileGetVolumeFacts(path, facts) && !facts.bLocal;
}

bool LFile::IsOnLocalDrive(const char* path) {
  LFileVolumeFacts facts;
  return LFileGetVolumeFacts(path, facts) && facts.bLocal;
}

bool LFile::IsOnExternalDrive(const char* path) {
  LFileVolumeFacts facts;
  return LFileGetVolumeFacts(path, facts) && !facts.bInternal;
}

bool LFile::IsOnRemovableMedia(const char* path) {
  LFileVolumeFacts facts;
  // An external disk counts even if its medium is fixed: a USB disk with bRemovable false is
  // included because bInternal is false.
  return LFileGetVolumeFacts(path, facts) && (facts.bRemovable || !facts.bInternal);
}

int LFileSizeLimitForTypeName(const char* typeName) {
  char name[64];
  std::snprintf(name, sizeof name, "%s", typeName ? typeName : "");
  for (char* p = name; *p != 0; ++p) {
    // Only ASCII letters are raised, whatever the locale, so "fat12" matches "FAT12" below.
    if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
  }
  if (std::strcmp(name, "FAT") == 0 || std::strcmp(name, "FAT12") == 0 || std::strcmp(name, "FAT16") == 0) {
    return 0;
  }
  if (std::strcmp(name, "FAT32") == 0 || std::strcmp(name, "FAT16B") == 0) return 1;
  return 2;  // NTFS, exFAT and every other name
}

int LFile::GetVolumeFileSizeLimit(const char* path) {
  char name[64];
  // A volume that cannot be identified gets the same answer as an unlisted type name.
  if (path == nullptr || !LFileGetVolumeTypeName(path, name, sizeof name)) return 2;
  return LFileSizeLimitForTypeName(name);
}

int LFile::GetNumberOfWritableDrives() { return LFileCountSystemWritableDrives(); }

bool LFile::IsRecycleBinEmpty() {
  char trash[kLFilePathSize];
  LFileGetTrashFolder(trash);
  DIR* dir = opendir(trash);
  // A trash folder that cannot be opened, such as one never created, counts as empty.
  if (dir == nullptr) return true;
  bool empty = true;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // The two dot entries are in every folder, and .DS_Store is desktop bookkeeping; none of them
    // is something the user threw away.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || strcasecmp(name, ".DS_Store") == 0) {
      continue;
    }
    empty = false;
    break;
  }
  closedir(dir);
  return empty;
}

void LFile::GetHumanReadableDriveFromPath(char* out, const char* path) {
  out[0] = 0;
  if (path == nullptr) return;
  // A real mount point wins; the text of the path is looked at only when there is none.
  if (LFileGetVolumeMountPoint(path, out)) return;
  size_t n = 0;
  while (LFileIsLetterOrNumber(path[n])) ++n;
  // Accepts a drive name, a colon and a backslash. For "Disk2:\x", n is 5 and the 7 bytes
  // "Disk2:\" are copied. The tests run left to right, so path[n + 1] is read only once path[n] is
  // known to be the colon, and the size test leaves room for the terminator.
  if (n > 0 && path[n] == ':' && path[n + 1] == '\\' && n + 2 < kLFilePathSize) {
    std::memcpy(out, path, n + 2);
    out[n + 2] = 0;
  } else if (path[0] == '/') {
    out[0] = '/';
    out[1] = 0;
  }
}
