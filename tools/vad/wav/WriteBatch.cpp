/*
 * Joins small appends in one buffer and passes them to the descriptor in the order they came.
 * Start sets the position and bound before the first Append. The owner must end with Flush, since
 * destruction writes nothing.
 */
#include "tools/vad/wav/WriteBatch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

bool WriteAllTo(int fd, bool stream, uint64_t offset, const void* bytes, size_t size, const std::string& name,
                std::string& error) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t n = stream ? ::write(fd, at, size) : ::pwrite(fd, at, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot write " + name + ": " + std::strerror(errno);
      return false;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

void WriteBatch::Start(int fd, bool stream, uint64_t offset, size_t boundBytes, const std::string& name) {
  fd_ = fd;
  stream_ = stream;
  offset_ = offset;
  bound_ = std::min(boundBytes, kWriteBatchBytes);
  // Drops bytes still gathered from an earlier use, so Flush before starting again.
  gathered_ = 0;
  name_ = name;
  buffer_.resize(bound_);
}

bool WriteBatch::Append(const void* bytes, size_t size, std::string& error) {
  if (size == 0) return true;
  if (size > bound_) {
    if (!Flush(error)) return false;
    if (!WriteAllTo(fd_, stream_, offset_, bytes, size, name_, error)) return false;
    offset_ += size;
    return true;
  }
  // With a bound of 100 and 80 gathered, appending 30 writes the 80 first, then copies the 30 to
  // the buffer's start.
  if (gathered_ + size > bound_ && !Flush(error)) return false;
  std::memcpy(buffer_.data() + gathered_, bytes, size);
  gathered_ += size;
  return gathered_ < bound_ || Flush(error);
}

bool WriteBatch::Flush(std::string& error) {
  if (gathered_ == 0) return true;
  const size_t size = gathered_;
  // Cleared before the write, so a later Flush cannot resend a failed batch.
  gathered_ = 0;
  if (!WriteAllTo(fd_, stream_, offset_, buffer_.data(), size, name_, error)) return false;
  offset_ += size;
  return true;
}
