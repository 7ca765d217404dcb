// In-kernel copies on Linux: copy_file_range, refused across some file systems and kinds.
#include "lib/core/LFileKernelCopy.h"

#include <unistd.h>

#include <cerrno>

LFileKernelCopyResult LFileCopyInKernel(int in, int out, size_t chunk) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, chunk, 0);
    if (n == 0) return LFileKernelCopyResult::Done;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return LFileKernelCopyResult::Unsupported;
    }
    return LFileKernelCopyResult::Failed;
  }
}
