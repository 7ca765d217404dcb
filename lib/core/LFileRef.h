// Reader and writer wrappers over a file descriptor that someone else owns (they never close
// it), the length-prefixed string record, and chunked transfers with progress and stop.
//
// Every operation first checks that a descriptor is set (-1 means "not open"). Not
// thread-safe: a wrapper and its descriptor's offset belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/LString.h"
#include "lib/core/LStringFormat.h"

class LProcessInterface;

// A length byte (255: a 32-bit little-endian length follows), then the UTF-8 bytes.
inline constexpr unsigned kLStringLenLongMarker = 255;
// The chunk of LProcessFileRead and LProcessFileWrite.
inline constexpr size_t kLProcessFileChunk = 10240;
// Initial reserve of the growing ReadLine.
inline constexpr uint64_t kLReadLineInitialReserve = 260;

class LReadFileRef {
public:
  explicit LReadFileRef(int fd = -1) : nFile(fd) {}
  int GetFile() const { return nFile; }
  void SetFile(int fd) { nFile = fd; }
  bool IsOpen() const { return nFile != -1; }

  // One line, without its end ("\r", "\n", "\r\n" or "\n\r"); keeps size - 1 characters and
  // consumes the rest. True when a line end or at least one character was read.
  bool ReadLine(char* out, size_t size);
  bool ReadLine(LStringLongTemplate<char>& out);
  // One read of up to size - 1 bytes, terminated; returns the bytes read (or -1).
  long ReadStringUTF8(char* out, size_t size);
  // A length-prefixed string: keeps at most 259 bytes (out holds 260) and seeks past the rest.
  bool ReadStringLenUTF8(char* out);

private:
  // The byte after a line end is only peeked at: put it back unless it completes the pair.
  bool ReadByte(char& c);
  bool FinishLineEnd(char first);

  int nFile;
};

class LWriteFileRef {
public:
  explicit LWriteFileRef(int fd = -1) : nFile(fd) {}
  int GetFile() const { return nFile; }
  void SetFile(int fd) { nFile = fd; }
  bool IsOpen() const { return nFile != -1; }

  // True when every byte was written (with no file, only an empty text succeeds).
  bool WriteString(const char* text);
  bool WriteString(const LStringLongTemplate<char>& text);
  bool WriteStringUTF8(const char* text) { return WriteString(text); }
  bool WriteBytes(const void* data, size_t size);
  bool WriteLineCRLF(const char* text);
  bool WriteLineLF(const char* text);
  bool WriteStringLenUTF8(const char* text);

private:
  int nFile;
};

// Formats with the library's engine and writes the text when the file is open; returns the
// formatted length.
size_t fprintf(LWriteFileRef file, const char* format, ...) LFORMAT_PRINTF(2, 3);

// Transfers size bytes in chunks of kLProcessFileChunk, asking the stop test before each
// chunk and reporting the fraction done after it: 0 done, 1 stopped, 2 short or failed.
int LProcessFileRead(LProcessInterface& process, LReadFileRef& file, void* buffer, size_t size);
int LProcessFileWrite(LProcessInterface& process, LWriteFileRef& file, const void* buffer, size_t size);
