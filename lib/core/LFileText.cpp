// Whole-file text loading and saving.
#include "lib/core/LFileText.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/core/LCharSetUTF.h"
#include "lib/core/LFile.h"
#include "lib/core/LFileAttributes.h"
#include "lib/core/LFileLock.h"
#include "lib/core/LFileReplace.h"

namespace {

// Owns a descriptor for one scope and closes it on each way out. For a descriptor from
// LOpenLocked, the scope is also the time the lock is held.
class ScopedFd {
public:
  explicit ScopedFd(int fd) : nFd(fd) {}
  ~ScopedFd() {
    if (nFd >= 0) {
      // close may change errno, and the callers report their failure through it, so the value is
      // put back afterwards.
      int saved = errno;
      close(nFd);
      errno = saved;
    }
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return nFd; }

private:
  int nFd;
};

bool ReadWhole(int fd, uint64_t ceiling, LStringLongTemplate<char>& out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // A pipe, device or folder has no whole contents to load.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  uint64_t size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  // Checked before the buffer is reserved, so an oversized file costs no memory.
  if (size > ceiling) {
    errno = EFBIG;
    return false;
  }
  // The extra byte is for the terminator. The unlocked loader passes UINT64_MAX - 1 as its
  // ceiling, which keeps this sum from wrapping to zero.
  out.Reserve(size + 1);
  long long n = LReadAll(fd, out.GetBuffer(), size);
  if (n < 0) return false;
  // The length comes from the bytes really read: a file that shrank after fstat gives a shorter
  // text. Bytes added after fstat are not read.
  out.SetLength(uint64_t(n));
  return true;
}

bool LoadBytes(const char* path, bool locked, LStringLongTemplate<char>& out) {
  // Emptied before the first check, so the caller's earlier text is gone even when path is null or
  // the open fails.
  out.Empty();
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Opened without waiting, so that a named pipe put where a file was expected cannot hold the
  // caller until someone writes to it; a regular file reads the same either way.
  if (!locked) {
    ScopedFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return fd.Get() >= 0 && ReadWhole(fd.Get(), UINT64_MAX - 1, out);
  }
  // The shared lock is asked for with LOCK_NB and a time limit, and the descriptor stays open
  // until ReadWhole has finished, so the read happens under the lock.
  ScopedFd fd(LOpenLocked(path, O_RDONLY | O_NONBLOCK, 0, LOCK_SH | LOCK_NB, kLLoadTextLockMs));
  return fd.Get() >= 0 && ReadWhole(fd.Get(), kLLoadTextMaxBytes, out);
}

const unsigned char* Bytes(const LStringLongTemplate<char>& text) {
  return reinterpret_cast<const unsigned char*>(text.GetString());
}

// Writes the replacement of path under the file's exclusive lock. The attribute is set on the
// new file before it is renamed into place, so it arrives with the contents.
bool Replace(const char* path, const void* data, size_t size, bool markUTF8) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // O_CREAT gives a file that does not exist yet something to lock. The lock is declared before
  // the replacement, and destructors run in reverse order, so a temporary file is dropped while
  // the lock is still held.
  ScopedFd locked(LOpenLocked(path, O_RDWR | O_CREAT, 0666, LOCK_EX | LOCK_NB, kLSaveTextLockMs));
  if (locked.Get() < 0) return false;
  LFileReplacement replacement;
  // On failure the replacement's destructor deletes the temporary file; the target has not been
  // touched.
  if (!replacement.Begin(path) || !replacement.Write(data, size)) return false;
  if (markUTF8) {
    // The result is not checked: a file system without user attributes still gets its text saved,
    // only without the mark.
    LFileSetAttribute(replacement.GetDescriptor(), kLTextEncodingAttribute, kLTextEncodingUTF8Value,
                      std::strlen(kLTextEncodingUTF8Value));
  }
  return replacement.Commit();
}

// Writes into the existing file under the exclusive lock, with O_APPEND placing each write at the
// current end. There is no temporary file, so a failed write can leave part of the text behind.
bool Append(const char* path, const char* text) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  bool ok = false;
  {
    ScopedFd fd(LOpenLocked(path, O_WRONLY | O_CREAT | O_APPEND, 0666, LOCK_EX | LOCK_NB, kLSaveTextLockMs));
    if (fd.Get() < 0) return false;
    ok = LWriteAll(fd.Get(), text != nullptr ? text : "", LStringLength(text));
  }
  LFile::SetFileAttributeTextEncodingUTF8(path);
  return ok;
}

}  // namespace

void LDecodeTextUTF16(const unsigned char* bytes, uint64_t size, bool bigEndian, LStringLongTemplate<char>& out) {
  LStringLongTemplate<char16_t> units;
  // The division drops an odd last byte: three bytes give one unit.
  uint64_t count = size / 2;
  units.Reserve(count + 1);
  char16_t* p = units.GetBuffer();
  uint64_t kept = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Built from single bytes, so neither the host's byte order nor the alignment of the input
    // matters. 20 AC read as big-endian and AC 20 read as little-endian both give 0x20AC.
    char16_t unit =
        bigEndian ? char16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]) : char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // A zero unit would end the text early: the converters read up to the terminator.
    if (unit != 0) p[kept++] = unit;
  }
  // The length is the number of units kept, which is below count when zero units were skipped.
  units.SetLength(kept);
  out.Empty();
  LCopyUTF8FromUnicode(out, units);
}

// Picks the byte order by the first two bytes and skips them if they are a mark. Input without a
// mark, or shorter than two bytes, is decoded from its start as little-endian.
void LDecodeTextUnicode(const unsigned char* bytes, uint64_t size, LStringLongTemplate<char>& out) {
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    LDecodeTextUTF16(bytes + 2, size - 2, false, out);
  } else if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    LDecodeTextUTF16(bytes + 2, size - 2, true, out);
  } else {
    LDecodeTextUTF16(bytes, size, false, out);
  }
}

void LDecodeTextAutoChar(const unsigned char* bytes, uint64_t size, LStringLongTemplate<char>& out) {
  if (size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    // The first byte settles the order: FE 'FF' means big-endian, FF means little-endian, so FE FF
    // 00 41 becomes "A".
    LDecodeTextUTF16(bytes + 2, size - 2, bytes[0] == 0xFE, out);
  } else if (size > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    out.Assign(reinterpret_cast<const char*>(bytes) + 3, size - 3);
  } else {
    // Without a known mark the bytes are taken as UTF-8 and are not checked for validity.
    out.Assign(reinterpret_cast<const char*>(bytes), size);
  }
}

bool LLoadText(const char* path, LStringLongTemplate<char>& out) { return LoadBytes(path, true, out); }
bool LLoadTextAsUTF8(const char* path, LStringLongTemplate<char>& out) { return LLoadText(path, out); }
bool LLoadSharedText(const char* path, LStringLongTemplate<char>& out) { return LoadBytes(path, false, out); }
bool LLoadSharedTextAsUTF8(const char* path, LStringLongTemplate<char>& out) { return LLoadSharedText(path, out); }

// The raw bytes go into a local buffer, and the lock is released before decoding starts. When
// loading fails, out keeps its earlier contents, unlike with LLoadText, which empties it; the two
// loaders below behave the same way.
bool LLoadTextAsUTF16(const char* path, LStringLongTemplate<char>& out) {
  LStringLongTemplate<char> bytes;
  if (!LLoadText(path, bytes)) return false;
  LDecodeTextUTF16(Bytes(bytes), bytes.GetLength(), false, out);
  return true;
}

bool LLoadTextUnicode(const char* path, LStringLongTemplate<char>& out) {
  LStringLongTemplate<char> bytes;
  if (!LLoadText(path, bytes)) return false;
  LDecodeTextUnicode(Bytes(bytes), bytes.GetLength(), out);
  return true;
}

bool LLoadTextAutoChar(const char* path, LStringLongTemplate<char>& out) {
  LStringLongTemplate<char> bytes;
  if (!LLoadText(path, bytes)) return false;
  LDecodeTextAutoChar(Bytes(bytes), bytes.GetLength(), out);
  return true;
}

bool LSaveText(const char* path, const char* text) {
  return Replace(path, text != nullptr ? text : "", LStringLength(text), true);
}
bool LSaveText(const char* path, const LStringLongTemplate<char>& text) {
  return Replace(path, text.GetString(), text.GetLength(), true);
}
bool LSaveTextAsUTF8(const char* path, const char* text) { return LSaveText(path, text); }
bool LSaveTextAsUTF8(const char* path, const LStringLongTemplate<char>& text) { return LSaveText(path, text); }
bool LSaveAppendText(const char* path, const char* text) { return Append(path, text); }
bool LSaveAppendTextAsUTF8(const char* path, const char* text) { return Append(path, text); }

bool LSaveTextAsUnicodeBOM(const char* path, const char* text) {
  LStringLongTemplate<char> utf8(text != nullptr ? text : "");
  LStringLongTemplate<char16_t> units;
  LCopyUnicodeFromUTF8(units, utf8);
  LStringLongTemplate<char> bytes;
  // Two bytes for the mark, two for each unit and one for the terminator. "A\xC3\xA9" has two
  // units, so 7 bytes are reserved and 6 are saved: FF FE 41 00 E9 00.
  bytes.Reserve(2 * units.GetLength() + 3);
  unsigned char* p = reinterpret_cast<unsigned char*>(bytes.GetBuffer());
  p[0] = 0xFF;
  p[1] = 0xFE;
  const char16_t* u = units.GetString();
  for (uint64_t i = 0; i < units.GetLength(); ++i) {
    // The low byte goes first by arithmetic, so the file is little-endian on any host.
    p[2 + 2 * i] = (unsigned char)(u[i] & 0xFF);
    p[3 + 2 * i] = (unsigned char)(u[i] >> 8);
  }
  bytes.SetLength(2 * units.GetLength() + 2);
  // No UTF-8 mark is asked for, because these bytes are UTF-16.
  return Replace(path, bytes.GetString(), bytes.GetLength(), false);
}

bool LFile::SetFileAttributeTextEncodingUTF8(const char* path) {
  if (path == nullptr) return false;
  return LFileSetAttributeAtPath(path, kLTextEncodingAttribute, kLTextEncodingUTF8Value,
                                 std::strlen(kLTextEncodingUTF8Value));
}
