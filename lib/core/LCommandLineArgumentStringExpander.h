// Splitting a command line into arguments.
//
// Arguments are separated by spaces; a backslash before a space keeps the space; double quotes
// group an argument that holds spaces (a closing quote ends the argument at once). Characters
// below '!' between arguments are skipped. The expander reads the caller's text in place: the
// text must outlive it.
#pragma once

#include <cstddef>

#include "lib/core/LString.h"

class LCommandLineArgumentStringExpander {
public:
  explicit LCommandLineArgumentStringExpander(const char* commandLine) : pCursor(commandLine) {}

  // Moves to the next argument; true when it is not empty.
  bool NextArgument();
  // The current argument (empty before the first NextArgument and at the end).
  const char* GetArgument() const { return sArgument.GetString(); }
  // True when the whole text has been read.
  bool IsAtEnd() const { return pCursor == nullptr || *pCursor == '\0'; }

  // The number of non-empty arguments after the first one (the program) in commandLine.
  size_t GetArgumentCount(const char* commandLine) const;

private:
  const char* pCursor;
  LStringLongTemplate<char> sArgument;
};
