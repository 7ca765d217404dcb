// LReadFileRef, LWriteFileRef and the chunked transfers.
#include "lib/core/LFileRef.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "lib/core/LFileReplace.h"
#include "lib/core/LProcessInterface.h"

namespace {

constexpr size_t kLStringLenKept = 259;

}  // namespace

// Reads one byte per call and buffers nothing, so the descriptor's offset stays exactly behind the
// last byte used. That lets FinishLineEnd step back and lets callers mix lines with other reads.
// End of file and errors both give false.
bool LReadFileRef::ReadByte(char& c) {
  for (;;) {
    ssize_t n = read(nFile, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// After "\n" in "a\n\rb" the "\r" is swallowed; in "a\n\nb" the second "\n" is put back and
// becomes an empty line. Stepping back needs a seekable descriptor. The end of the file after
// first still gives true, since a line end was read.
bool LReadFileRef::FinishLineEnd(char first) {
  char next = 0;
  if (ReadByte(next)) {
    bool pair = (first == '\r' && next == '\n') || (first == '\n' && next == '\r');
    if (!pair) lseek(nFile, -1, SEEK_CUR);
  }
  return true;
}

bool LReadFileRef::ReadLine(char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = 0;
  if (nFile == -1) return false;
  size_t kept = 0;
  // Tells a last line without a line end, which counts as a line, from the end of the file, which
  // does not.
  bool any = false;
  char c = 0;
  while (ReadByte(c)) {
    if (c == '\r' || c == '\n') {
      out[kept] = 0;
      return FinishLineEnd(c);
    }
    any = true;
    if (kept + 1 < size) out[kept++] = c;
  }
  out[kept] = 0;
  return any;
}

bool LReadFileRef::ReadLine(LStringLongTemplate<char>& out) {
  out.Reserve(kLReadLineInitialReserve);
  // Emptied before the descriptor is checked, so a failed call does not leave the previous line in
  // out.
  out.Empty();
  if (nFile == -1) return false;
  bool any = false;
  char c = 0;
  while (ReadByte(c)) {
    if (c == '\r' || c == '\n') {
      out.Terminate();
      return FinishLineEnd(c);
    }
    any = true;
    out.PushCharQuadrupling(c);
  }
  out.Terminate();
  return any;
}

// A single read may bring fewer bytes than the file holds and may end in the middle of a UTF-8
// character. 0 means the end of the file, or a size of 1 that leaves room only for the terminator.
long LReadFileRef::ReadStringUTF8(char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = 0;
  if (nFile == -1) return -1;
  ssize_t n;
  do {
    n = read(nFile, out, size - 1);
  } while (n < 0 && errno == EINTR);
  out[n > 0 ? n : 0] = 0;
  return long(n);
}

bool LReadFileRef::ReadStringLenUTF8(char* out) {
  if (out == nullptr) return false;
  out[0] = 0;
  if (nFile == -1) return false;
  unsigned char first = 0;
  if (LReadAll(nFile, &first, 1) != 1) return false;
  uint32_t length = first;
  if (first == kLStringLenLongMarker) {
    unsigned char le[4];
    if (LReadAll(nFile, le, 4) != 4) return false;
    // The bytes 2C 01 00 00 give 0x012C = 300; then 259 bytes are kept and the seek skips the
    // other 41, leaving the offset at the next record.
    length = uint32_t(le[0]) | uint32_t(le[1]) << 8 | uint32_t(le[2]) << 16 | uint32_t(le[3]) << 24;
  }
  size_t kept = length < kLStringLenKept ? length : kLStringLenKept;
  long long n = LReadAll(nFile, out, kept);
  if (n < 0) return false;
  out[n] = 0;
  // A record cut short fails, but the bytes that did arrive stay in out, terminated.
  if (size_t(n) < kept) return false;
  if (length > kept && lseek(nFile, off_t(length - kept), SEEK_CUR) < 0) return false;
  return true;
}

bool LWriteFileRef::WriteBytes(const void* data, size_t size) {
  if (nFile == -1) return size == 0;
  return LWriteAll(nFile, data, size);
}

bool LWriteFileRef::WriteString(const char* text) { return WriteBytes(text, LStringLength(text)); }
bool LWriteFileRef::WriteString(const LStringLongTemplate<char>& text) {
  return WriteBytes(text.GetString(), text.GetLength());
}
bool LWriteFileRef::WriteLineCRLF(const char* text) { return WriteString(text) && WriteBytes("\r\n", 2); }
bool LWriteFileRef::WriteLineLF(const char* text) { return WriteString(text) && WriteBytes("\n", 1); }

bool LWriteFileRef::WriteStringLenUTF8(const char* text) {
  size_t length = LStringLength(text);
  if (length > UINT32_MAX) return false;
  unsigned char head[5];
  size_t headSize = 1;
  // A length of 254 fits the single byte; 255 already needs the five-byte head, because that value
  // is the marker. Head and text are two writes, so a failure can leave part of a record in the
  // file.
  if (length < kLStringLenLongMarker) {
    head[0] = (unsigned char)length;
  } else {
    head[0] = kLStringLenLongMarker;
    for (int i = 0; i < 4; ++i) head[1 + i] = (unsigned char)(length >> (8 * i));
    headSize = 5;
  }
  return WriteBytes(head, headSize) && WriteBytes(text, length);
}

// The result is the formatted length even when the file is not open or the write fails, so it does
// not tell whether anything was written.
size_t fprintf(LWriteFileRef file, const char* format, ...) {
  LStringLongTemplate<char> text;
  text.Reserve(kLReadLineInitialReserve);
  va_list args;
  va_start(args, format);
  _LFormatAppendV(text, format, args);
  va_end(args);
  text.Terminate();
  if (file.IsOpen()) file.WriteString(text);
  return size_t(text.GetLength());
}

// A size of 0 skips the loop and returns 0 without a report, which also keeps the fraction from
// dividing by zero. After a stop or a failure the chunks already read stay in the buffer and the
// file offset has moved past them.
int LProcessFileRead(LProcessInterface& process, LReadFileRef& file, void* buffer, size_t size) {
  if (!file.IsOpen() || (buffer == nullptr && size != 0)) return 2;
  char* p = static_cast<char*>(buffer);
  for (size_t done = 0; done < size;) {
    if (process.IsToStop()) return 1;
    size_t chunk = size - done < kLProcessFileChunk ? size - done : kLProcessFileChunk;
    if (LReadAll(file.GetFile(), p + done, chunk) != (long long)chunk) return 2;
    done += chunk;
    process.SetProgress(double(done) / double(size));
  }
  return 0;
}

int LProcessFileWrite(LProcessInterface& process, LWriteFileRef& file, const void* buffer, size_t size) {
  if (!file.IsOpen() || (buffer == nullptr && size != 0)) return 2;
  const char* p = static_cast<const char*>(buffer);
  // 30727 bytes go out as three chunks of 10240 and one of 7, with a stop test before each and a
  // report after it.
  for (size_t done = 0; done < size;) {
    if (process.IsToStop()) return 1;
    size_t chunk = size - done < kLProcessFileChunk ? size - done : kLProcessFileChunk;
    if (!LWriteAll(file.GetFile(), p + done, chunk)) return 2;
    done += chunk;
    process.SetProgress(double(done) / double(size));
  }
  return 0;
}
