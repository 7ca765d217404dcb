// What kind of file system holds an open file, as far as trusting its owners goes.
#pragma once

enum class LVADFileSystemKind {
  Unknown,    // the file system could not be examined
  Userspace,  // served by a user's program (FUSE): its owners are what that program says
  Kernel,     // owners and modes kept by the kernel
};

// The kind of the file system holding the open descriptor fd.
LVADFileSystemKind LVADGetFileSystemKind(int fd);
