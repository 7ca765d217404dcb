// Helpers for the LFile path code: separator tests and appending to a fixed path buffer
// with cuts that never split a UTF-8 sequence. Internal to the LFile sources.
#pragma once

#include <cstddef>
#include <cstring>

#include "lib/core/LFile.h"

namespace lfile_detail {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Index of the last separator in text[0, length), or -1.
inline long LastSeparator(const char* text, size_t length) {
  for (size_t i = length; i > 0; --i) {
    if (IsSeparator(text[i - 1])) return long(i - 1);
  }
  return -1;
}

// The longest prefix of text[0, length) of at most limit bytes that ends on a character
// boundary: a cut before a continuation byte moves back to its lead byte.
inline size_t CutAtCharacter(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t n = limit;
  // At most three continuation bytes follow a lead byte in valid UTF-8; for anything else
  // (stray continuation bytes) cutting between bytes is all that can be done.
  for (size_t back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) {
    --n;
  }
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = limit;
  return n;
}

// Appends into a path buffer of kLFilePathSize bytes, keeping it terminated.
class PathWriter {
public:
  // Starts empty; out may be one of the inputs only when the caller copied that input first.
  explicit PathWriter(char* buffer) : pOut(buffer) { pOut[0] = 0; }

  // Appends at most the room left (or limit bytes of text, if smaller); returns the bytes
  // appended.
  size_t Append(const char* text, size_t length, size_t limit = kLFilePathMaxLength) {
    if (text == nullptr) return 0;
    size_t room = kLFilePathMaxLength - nLength;
    if (limit < room) room = limit;
    size_t n = CutAtCharacter(text, length, room);
    std::memmove(pOut + nLength, text, n);
    nLength += n;
    pOut[nLength] = 0;
    if (n < length) bCut = true;
    return n;
  }
  size_t Append(const char* text) { return text ? Append(text, std::strlen(text)) : 0; }
  size_t Append(char c) {
    if (nLength >= kLFilePathMaxLength) {
      bCut = true;
      return 0;
    }
    pOut[nLength++] = c;
    pOut[nLength] = 0;
    return 1;
  }

  size_t Length() const { return nLength; }
  bool WasCut() const { return bCut; }
  const char* Text() const { return pOut; }

private:
  char* pOut;
  size_t nLength = 0;
  bool bCut = false;
};

// Copies at most kLFilePathMaxLength bytes of text (cut on a character boundary) into a
// fresh buffer; lets an operation read an input that aliases its output.
inline void CopyPath(char (&copy)[kLFilePathSize], const char* text) {
  PathWriter writer(copy);
  writer.Append(text ? text : "");
}

}  // namespace lfile_detail
