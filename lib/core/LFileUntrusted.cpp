/*
 * Turns a path into a checked descriptor and then into a bounded byte vector. LReadUntrustedFile
 * joins the two stages: it opens, reads and closes, and hands on the error of the stage that
 * failed. Each stage does its own fstat, so LReadOpenedFile applies the same checks to a
 * descriptor that was opened elsewhere.
 */
#include "lib/core/LFileUntrusted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

const char* LUntrustedFileErrorText(LUntrustedFileError error) {
  switch (error) {
    case LUntrustedFileError::None:
      return "no error";
    case LUntrustedFileError::Missing:
      return "no such file";
    case LUntrustedFileError::Link:
      return "a symbolic link";
    case LUntrustedFileError::NotRegular:
      return "not a regular file";
    case LUntrustedFileError::TooLarge:
      return "too large";
    case LUntrustedFileError::Unreadable:
      return "cannot be read";
  }
  return "unknown";
}

int LOpenUntrustedFile(int dirfd, const char* path, LUntrustedFileError* error, const LUntrustedFileOptions& options,
                       struct stat* st) {
  auto fail = [&](LUntrustedFileError why) {
    if (error != nullptr) *error = why;
    return -1;
  };
  if (path == nullptr || *path == '\0') return fail(LUntrustedFileError::Missing);
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // O_NOFOLLOW covers only the last component; links in the folders before it are still followed.
  if (!options.bFollowLinks) flags |= O_NOFOLLOW;
  int fd = ::openat(dirfd, path, flags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(LUntrustedFileError::Missing);
    // With O_NOFOLLOW a link in last place fails with ELOOP. When links are followed, ELOOP means
    // a chain that is circular or too long, which falls through to Unreadable.
    if (errno == ELOOP && !options.bFollowLinks) return fail(LUntrustedFileError::Link);
    return fail(LUntrustedFileError::Unreadable);
  }
  struct stat own;
  if (::fstat(fd, &own) != 0) {
    ::close(fd);
    return fail(LUntrustedFileError::Unreadable);
  }
  if (!S_ISREG(own.st_mode)) {
    ::close(fd);
    return fail(LUntrustedFileError::NotRegular);
  }
  // O_NONBLOCK was only for the open (a FIFO would block there); reads of a regular file
  // never block on it, but the caller may hand the descriptor on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Written only on success, so a failed open leaves the caller's struct as it was.
  if (st != nullptr) *st = own;
  if (error != nullptr) *error = LUntrustedFileError::None;
  return fd;
}

LUntrustedFileError LReadOpenedFile(int fd, size_t maxBytes, std::vector<uint8_t>* bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LUntrustedFileError::Unreadable;
  if (!S_ISREG(st.st_mode)) return LUntrustedFileError::NotRegular;
  // Checked before the buffer is sized, so a huge sparse file costs no memory.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) return LUntrustedFileError::TooLarge;
  bytes->clear();
  bytes->resize(static_cast<size_t>(st.st_size) + 1);  // one more, to see growth past the bound
  size_t filled = 0;
  for (;;) {
    // A full buffer means more may follow. For a bound of 16 and a reported size of 0, the buffer
    // starts at 1 byte, grows to min(17, 4098) = 17, and once those 17 are filled the file is
    // refused.
    if (filled == bytes->size()) {
      if (bytes->size() > maxBytes) return LUntrustedFileError::TooLarge;
      bytes->resize(std::min(maxBytes + 1, bytes->size() * 2 + 4096));
    }
    ssize_t n = ::read(fd, bytes->data() + filled, bytes->size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LUntrustedFileError::Unreadable;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > maxBytes) return LUntrustedFileError::TooLarge;
  bytes->resize(filled);
  return LUntrustedFileError::None;
}

LUntrustedFileError LReadUntrustedFile(int dirfd, const char* path, size_t maxBytes, std::vector<uint8_t>* bytes,
                                       const LUntrustedFileOptions& options) {
  LUntrustedFileError error = LUntrustedFileError::None;
  int fd = LOpenUntrustedFile(dirfd, path, &error, options);
  if (fd < 0) return error;
  error = LReadOpenedFile(fd, maxBytes, bytes);
  ::close(fd);
  return error;
}
