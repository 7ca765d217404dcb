// LXMLLoaderTemplate<char>: the XML parser's cursor over a text it does not own, and the
// name, attribute-value and entity readers the tree's parser is built from.
//
// Reading: every read returns the next character and advances; at the end of the text (its
// length or a zero byte) it returns 0 and stays. CR, LF, CR LF and LF CR each read as one
// '\n', which starts a new line. Only the first problem is kept, prefixed with its line and
// column, in the caller's 260-byte error buffer.
//
// Bounds: elements nest at most kLXMLMaxDepth deep; deeper input is reported as a problem
// and ends the parse, so neither the parser's recursion nor a hostile file can exhaust the
// stack. Every kLXMLStopCheckInterval characters the process interface's stop test is asked;
// a stop ends the parse quietly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/LString.h"

class LProcessInterface;

// Deepest element nesting the parser accepts (the document itself is level 0).
inline constexpr unsigned kLXMLMaxDepth = 256;
// Characters read between two stop tests.
inline constexpr unsigned kLXMLStopCheckInterval = 512;
// Longest formatted message before the "Ln, Col" prefix is added and the result cut to the
// error buffer.
inline constexpr int kLXMLMessageSize = 780;
// Entity names are collected up to this many characters before ';' must arrive.
inline constexpr int kLXMLEntityMaxChars = 23;

template <typename T>
class LXMLLoaderTemplate;

template <>
class LXMLLoaderTemplate<char> {
public:
  // text: length bytes (a zero byte ends it earlier); error: 260 bytes or null.
  LXMLLoaderTemplate(const char* text, size_t length, char* error, LProcessInterface& process);

  // The next character ('\n' for any line end), or 0 at the end.
  char ReadChar();
  // The next raw byte without reading it (0 at the end).
  char PeekRaw() const { return nIndex < nLength ? pText[nIndex] : 0; }

  // Keeps the first problem only: "Ln %d, Col %d: " and the formatted message.
  void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool HasError() const { return pError != nullptr && pError[0] != 0; }

  // Ends the parse: every further read returns 0.
  void Abort() { nIndex = nLength; }
  // True once the process interface asked to stop; reads then return 0 and nothing more is
  // reported.
  bool IsStopped() const { return bStopped; }

  // Nesting bookkeeping of the element constructor: false (with the problem reported and the
  // parse ended) when one more level would exceed kLXMLMaxDepth.
  bool EnterElement();
  void LeaveElement() { --nDepth; }

  uint32_t GetLine() const { return nLine; }
  uint32_t GetColumn() const { return nColumn; }
  uint64_t GetIndex() const { return nIndex; }

private:
  const char* pText;
  char* pError;
  uint64_t nIndex = 0;
  uint32_t nLine = 1;
  uint32_t nColumn = 1;
  LProcessInterface* pProcess;
  uint64_t nLength;
  unsigned nSinceStopCheck = 0;
  unsigned nDepth = 0;
  bool bStopped = false;
};

// Reads an entity after '&' and appends its UTF-8 result to out (nothing for a malformed
// one, which is reported). Numeric references decode whole code points; a reference that
// cannot be text (zero, a surrogate, beyond U+10FFFF, no digits) gives U+FFFD.
void XMLLoadEntity(LXMLLoaderTemplate<char>& loader, LStringLongTemplate<char>& out);
// Reads a tag or attribute name into a 260-byte buffer (at most 259 bytes kept) and returns
// the character that ended it.
char XMLLoadTag(LXMLLoaderTemplate<char>& loader, char* name);
// Reads an attribute value and returns the character that ended it.
char XMLLoadAttribute(LXMLLoaderTemplate<char>& loader, LStringLongTemplate<char>& value);
