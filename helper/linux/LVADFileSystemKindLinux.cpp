// File-system kinds on Linux: fstatfs's type number, FUSE's magic for userspace ones.
#include "helper/LVADFileSystemKind.h"

#include <linux/magic.h>
#include <sys/vfs.h>

LVADFileSystemKind LVADGetFileSystemKind(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return LVADFileSystemKind::Unknown;
  return fs.f_type == FUSE_SUPER_MAGIC ? LVADFileSystemKind::Userspace : LVADFileSystemKind::Kernel;
}
