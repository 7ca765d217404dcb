// LReadFileBuffered.
#include "lib/core/LReadFileBuffered.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/core/LFileReplace.h"

bool LReadFileBuffered::Refill() {
  nReadPosition = nValid = 0;
  if (nFile == -1) return false;
  ssize_t n;
  do {
    n = read(nFile, aBuffer, kBufferSize);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  nValid = uint64_t(n);
  return true;
}

size_t LReadFileBuffered::Read(void* out, size_t size) {
  if (nFile == -1 || out == nullptr) return 0;
  unsigned char* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    if (nReadPosition < nValid) {
      size_t take = size_t(nValid - nReadPosition);
      if (take > size - done) take = size - done;
      std::memcpy(p + done, aBuffer + nReadPosition, take);
      nReadPosition += take;
      done += take;
      continue;
    }
    if (size - done > kDirectReadThreshold) {
      nReadPosition = nValid = 0;
      long long n = LReadAll(nFile, p + done, size - done);
      if (n > 0) done += size_t(n);
      break;
    }
    if (!Refill()) break;
  }
  return done;
}

size_t LReadFileBuffered::Peek(void* out, size_t size) {
  if (nFile == -1 || out == nullptr) return 0;
  unsigned char* p = static_cast<unsigned char*>(out);
  size_t buffered = size_t(nValid - nReadPosition);
  if (buffered >= size) {
    std::memcpy(p, aBuffer + nReadPosition, size);
    return size;
  }
  if (buffered == 0) {
    // Read what is asked for; what fits becomes the new buffer, and the descriptor goes back
    // to just after it so that the logical position stays where it was.
    long long n = LReadAll(nFile, p, size);
    if (n <= 0) {
      nReadPosition = nValid = 0;
      return 0;
    }
    size_t keep = size_t(n) < kBufferSize ? size_t(n) : kBufferSize;
    std::memcpy(aBuffer, p, keep);
    nReadPosition = 0;
    nValid = keep;
    if (size_t(n) > keep) lseek(nFile, -off_t(size_t(n) - keep), SEEK_CUR);
    return size_t(n);
  }
  std::memcpy(p, aBuffer + nReadPosition, buffered);
  long long n = LReadAll(nFile, p + buffered, size - buffered);
  if (n > 0) lseek(nFile, -off_t(n), SEEK_CUR);
  return buffered + size_t(n > 0 ? n : 0);
}

bool LReadFileBuffered::PeekByte(unsigned char& c) {
  if (nReadPosition >= nValid && !Refill()) return false;
  c = aBuffer[nReadPosition];
  return true;
}

bool LReadFileBuffered::ReadLine(char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = 0;
  if (nFile == -1) return false;
  size_t kept = 0;
  bool any = false;
  for (;;) {
    if (nReadPosition >= nValid && !Refill()) break;
    // Scan the buffered bytes for the line end in one pass.
    const unsigned char* start = aBuffer + nReadPosition;
    const unsigned char* end = aBuffer + nValid;
    // Two vectorised scans beat one byte loop on lines of any length.
    const void* lf = std::memchr(start, '\n', size_t(end - start));
    const unsigned char* limit = lf != nullptr ? static_cast<const unsigned char*>(lf) : end;
    const void* cr = std::memchr(start, '\r', size_t(limit - start));
    const unsigned char* p = cr != nullptr ? static_cast<const unsigned char*>(cr) : limit;
    size_t run = size_t(p - start);
    if (run > 0) {
      any = true;
      size_t room = size - 1 - kept;
      size_t copy = run < room ? run : room;
      std::memcpy(out + kept, start, copy);
      kept += copy;
    }
    nReadPosition += run;
    if (p == end) continue;
    unsigned char lineEnd = *p;
    ++nReadPosition;
    unsigned char next = 0;
    if (lineEnd == '\r' && PeekByte(next) && next == '\n') ++nReadPosition;
    out[kept] = 0;
    return true;
  }
  out[kept] = 0;
  return any;
}

uint64_t LReadFileBuffered::Tell64() const {
  if (nFile == -1) return 0;
  off_t at = lseek(nFile, 0, SEEK_CUR);
  if (at < 0) return 0;
  return uint64_t(at) - nValid + nReadPosition;
}

bool LReadFileBuffered::Seek64(uint64_t offset) {
  if (nFile == -1 || offset >= (uint64_t(1) << 63)) return false;
  nReadPosition = nValid = 0;
  return lseek(nFile, off_t(offset), SEEK_SET) >= 0;
}

bool LReadFileBuffered::SeekOffset64(int64_t delta) {
  if (nFile == -1) return false;
  int64_t target = int64_t(Tell64()) + delta;
  if (target < 0) return false;
  return Seek64(uint64_t(target));
}

uint64_t LReadFileBuffered::GetFileSizeBytes64() const {
  struct stat st {};
  if (nFile == -1 || fstat(nFile, &st) != 0) return 0;
  return uint64_t(st.st_size);
}
