// Opening files whose path, or a folder on whose path, someone else may control: a peer's
// bundle, a plug-in's Info.plist, a WAV file, a storage file in a shared folder.
//
// Such a file may be a link to something the reader may read and the writer may not, a FIFO
// that blocks the reader forever, a device, or a sparse file of a terabyte. These calls open
// without blocking (O_NONBLOCK) and, unless asked, without following a link in the last
// component (O_NOFOLLOW), accept only regular files (checked with fstat on the opened
// descriptor, never on the path again), and read at most a given number of bytes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bounds of what the system reads from outside, one per kind of file.
inline constexpr size_t kLMaxInfoPlistBytes = 1024 * 1024;        // a bundle's Info.plist
inline constexpr size_t kLMaxStorageFileBytes = 4 * 1024 * 1024;  // a driver's storage file

enum class LUntrustedFileError {
  None,
  Missing,     // no such file (ENOENT, ENOTDIR)
  Link,        // the last component is a symbolic link and links were not allowed
  NotRegular,  // a folder, FIFO, socket or device
  TooLarge,    // larger than the caller's bound
  Unreadable,  // any other failure to open or read
};

const char* LUntrustedFileErrorText(LUntrustedFileError error);

struct LUntrustedFileOptions {
  bool bFollowLinks = false;  // follow a link in the last component
};

// Opens `path` (relative to `dirfd`, or absolute; AT_FDCWD for the working folder) for
// reading as described above. Returns the descriptor (O_CLOEXEC, blocking mode restored), or
// -1 with the reason in `error`. `st`, when given, receives the descriptor's fstat.
int LOpenUntrustedFile(int dirfd, const char* path, LUntrustedFileError* error,
                       const LUntrustedFileOptions& options = {}, struct stat* st = nullptr);

// Reads the whole of an already opened regular file, refusing one larger than `maxBytes`
// (by its size, and again by what a read returns, since a file may grow while it is read).
LUntrustedFileError LReadOpenedFile(int fd, size_t maxBytes, std::vector<uint8_t>* bytes);

// LOpenUntrustedFile followed by LReadOpenedFile.
LUntrustedFileError LReadUntrustedFile(int dirfd, const char* path, size_t maxBytes, std::vector<uint8_t>* bytes,
                                       const LUntrustedFileOptions& options = {});
