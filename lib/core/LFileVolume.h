// The volume facts LFile reports, from the platform's mount table and device registry.
// Internal to the LFile sources.
#pragma once

#include <cstddef>

struct LFileVolumeFacts {
  bool bLocal = false;      // not a network file system
  bool bInternal = false;   // not on a removable or externally attached (USB) device
  bool bRemovable = false;  // the medium can be taken out
};

// False when path's volume cannot be examined (path missing, statfs failing).
bool LFileGetVolumeFacts(const char* path, LFileVolumeFacts& facts);
// The mount point of the volume holding path (kLFilePathSize bytes); false when unknown.
bool LFileGetVolumeMountPoint(const char* path, char* out);
// The file-system type name, in the forms the size-limit table knows ("FAT12", "FAT16",
// "FAT32", "EXFAT", "NTFS") or the kernel's own name; false when statfs fails.
bool LFileGetVolumeTypeName(const char* path, char* out, size_t size);
// Mounted file systems that sit on a device, are not network file systems and are not
// mounted read-only. mounts is a mount table in the /proc/mounts format, filesystems the
// kernel's file-system list in the /proc/filesystems format.
int LFileCountWritableDrives(const char* mounts, const char* filesystems);
// LFileCountWritableDrives over the running system's own mount table and file-system list.
int LFileCountSystemWritableDrives();
// The size-limit class of a file-system type name, compared upper-cased: 0 for "FAT",
// "FAT12", "FAT16"; 1 for "FAT32", "FAT16B"; 2 for anything else.
int LFileSizeLimitForTypeName(const char* typeName);

// --- The pieces above, over given tables (for tests) ---

// The entry of a mount table in the /proc/self/mountinfo format whose mount point is the
// longest component-wise prefix of realPath; mountPoint gets kLFilePathSize bytes, type
// typeSize bytes (type may be null).
bool LFileFindMount(const char* mountinfo, const char* realPath, char* mountPoint, char* type, size_t typeSize);
// Sets bRemovable and bInternal from the sysfs folder of a block device (a disk or one of its
// partitions).
void LFileClassifyBlockDevice(const char* deviceFolder, LFileVolumeFacts& facts);
