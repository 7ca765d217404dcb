// A buffered reader over a descriptor it does not own: reads, peeks, lines and seeks in a
// logical position that is the descriptor's offset less what is still buffered.
//
// Not thread-safe; the descriptor's offset must not be moved by anyone else while in use.
#pragma once

#include <cstddef>
#include <cstdint>

class LReadFileBuffered {
public:
  static constexpr size_t kBufferSize = 8192;
  // Larger requests on an empty buffer bypass it.
  static constexpr size_t kDirectReadThreshold = 256;

  explicit LReadFileBuffered(int fd = -1) : nFile(fd) {}
  LReadFileBuffered(const LReadFileBuffered&) = delete;
  LReadFileBuffered& operator=(const LReadFileBuffered&) = delete;

  void SetFile(int fd) {
    nFile = fd;
    nReadPosition = nValid = 0;
  }
  int GetFile() const { return nFile; }

  // Returns the bytes delivered (fewer at the end of the file or on an error).
  size_t Read(void* out, size_t size);
  // Up to size bytes from the logical position, which does not move.
  size_t Peek(void* out, size_t size);
  // To the next "\n", "\r" or "\r\n"; keeps size - 1 characters. True when a line end was
  // reached or characters were read.
  bool ReadLine(char* out, size_t size);

  uint64_t Tell64() const;
  bool Seek(unsigned offset) { return Seek64(offset); }
  // Offsets of 2^63 and more are ignored (false).
  bool Seek64(uint64_t offset);
  bool SeekOffset64(int64_t delta);
  uint64_t GetFileSizeBytes64() const;

private:
  bool Refill();
  bool PeekByte(unsigned char& c);

  int nFile;
  unsigned char aBuffer[kBufferSize] = {};
  uint64_t nReadPosition = 0;
  uint64_t nValid = 0;
};
