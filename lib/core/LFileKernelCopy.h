// Copying a file's contents inside the kernel, which lets the file system share or copy
// blocks without a round trip through user space.
#pragma once

#include <cstddef>

enum class LFileKernelCopyResult {
  Done,         // out holds the rest of in
  Unsupported,  // refused for these files (other file system, kind, platform); nothing lost:
                // the caller goes on with reads and writes from the current offsets
  Failed,       // errno says why
};

// Copies from the current offset of in to the end into out, chunk bytes per call at most.
LFileKernelCopyResult LFileCopyInKernel(int in, int out, size_t chunk);
