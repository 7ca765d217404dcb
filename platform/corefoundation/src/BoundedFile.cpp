/*
 * Reads a file into memory under a size bound. The path is opened once, and the type check, the
 * size check and the reads all use that one descriptor, so replacing the file at the path in
 * between changes nothing. Every failure goes through one helper that empties the output and
 * reports the errno, or 0 when the file was refused by a rule.
 */
#include "BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelkin::cf {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  const int fd;
};

}  // namespace

BoundedFileError ReadBoundedFile(const std::string& path, const BoundedFileOptions& options,
                                 std::vector<uint8_t>& bytes, int* system_error) {
  bytes.clear();
  auto fail = [&](BoundedFileError error, int code) {
    if (system_error != nullptr) *system_error = code;
    bytes.clear();
    return error;
  };
  if (system_error != nullptr) *system_error = 0;
  if (path.empty()) return fail(BoundedFileError::Missing, ENOENT);
  // O_NONBLOCK makes opening a FIFO without a writer return at once; the type check then refuses
  // it.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  const Descriptor file(open(path.c_str(), flags));
  if (file.fd < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return fail(BoundedFileError::Missing, code);
    // When links are followed, ELOOP means a chain that does not resolve, which counts as
    // unreadable.
    if (code == ELOOP && !options.follow_links) return fail(BoundedFileError::Link, code);
    return fail(BoundedFileError::Unreadable, code);
  }
  struct stat info;
  if (fstat(file.fd, &info) != 0) return fail(BoundedFileError::Unreadable, errno);
  if (!S_ISREG(info.st_mode)) return fail(BoundedFileError::NotRegular, 0);
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > options.max_bytes) {
    return fail(BoundedFileError::TooLarge, 0);
  }
  // One byte more than the size, to see a file that grows while it is read; growth beyond
  // the bound is refused as a file of that size would have been.
  bytes.resize(static_cast<size_t>(info.st_size) + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > options.max_bytes) return fail(BoundedFileError::TooLarge, 0);
      // The buffer stops at one byte over the bound. With a bound of 100 and a size of 10 it
      // starts at 11 bytes, and if those fill up it becomes min(101, 4118) = 101; filling that
      // proves the file too large.
      bytes.resize(std::min(options.max_bytes + 1, bytes.size() * 2 + 4096));
    }
    // There is room left at this point, so a result of 0 means the end of the file and not an
    // empty request.
    const ssize_t n = read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(BoundedFileError::Unreadable, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > options.max_bytes) return fail(BoundedFileError::TooLarge, 0);
  bytes.resize(filled);
  return BoundedFileError::None;
}

}  // namespace pelkin::cf
