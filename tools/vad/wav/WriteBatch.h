// Samples bound for a descriptor, gathered in memory and written in one call: at short periods
// a write per buffer is a system call for every few hundred bytes.
//
// What is gathered goes out when the next bytes would pass the batch's bound (at most
// kWriteBatchBytes; a writer that must keep a live reader close behind lowers it), when it
// reaches the bound, and whenever the owner calls Flush, which it does before anything that must
// see the bytes on disk. Bytes that would not fit in the bound at all are written at once, after
// what is gathered. A failed write reports its one-line message and drops what it was writing:
// End() then says where the bytes that did reach the descriptor end.
//
// The descriptor is the owner's. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most a batch holds before it is written.
inline constexpr size_t kWriteBatchBytes = 64 * 1024;

// Writes all of `bytes`, with pwrite at `offset` on a seekable file or with write on a stream
// (`offset` unused), retrying after signals and short writes. False with "cannot write NAME: ...".
bool WriteAllTo(int fd, bool stream, uint64_t offset, const void* bytes, size_t size, const std::string& name,
                std::string& error);

class WriteBatch {
public:
  // Starts gathering for `fd`, whose next byte goes at `offset` (counted on a stream too), in
  // batches of at most `boundBytes` (capped at kWriteBatchBytes; 0 writes every Append at once).
  void Start(int fd, bool stream, uint64_t offset, size_t boundBytes, const std::string& name);
  bool Append(const void* bytes, size_t size, std::string& error);
  // Writes what is gathered, if anything, in one call.
  bool Flush(std::string& error);

  size_t Gathered() const { return gathered_; }
  // The offset just past what has reached the descriptor (what is gathered is not counted).
  uint64_t End() const { return offset_; }

private:
  int fd_ = -1;
  bool stream_ = false;
  uint64_t offset_ = 0;
  size_t bound_ = 0;
  size_t gathered_ = 0;
  std::string name_;
  std::vector<unsigned char> buffer_;  // sized once at Start, so that appends allocate nothing
};
