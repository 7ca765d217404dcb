// Protection flags on Linux: the inode flags behind chattr, through FS_IOC_GETFLAGS.
#include "lib/core/LFileFlags.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

void LFileClearProtectionFlags(int fd) {
  struct stat st {};
  int flags = 0;
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
}
