#include "lib/core/LCommandLineArgumentStringExpander.h"

bool LCommandLineArgumentStringExpander::NextArgument() {
  sArgument.Empty();
  if (pCursor == nullptr) return false;
  while (*pCursor != '\0' && static_cast<unsigned char>(*pCursor) < '!') ++pCursor;
  bool quoted = false;
  while (*pCursor != '\0') {
    const char c = *pCursor++;
    if (c == ' ' && !quoted) break;
    if (c == '\\' && *pCursor == ' ') {
      sArgument.PushChar(' ');
      ++pCursor;
    } else if (c == '"') {
      if (quoted) break;
      quoted = true;
    } else {
      sArgument.PushChar(c);
    }
  }
  return !sArgument.IsEmpty();
}

size_t LCommandLineArgumentStringExpander::GetArgumentCount(const char* commandLine) const {
  LCommandLineArgumentStringExpander expander(commandLine);
  expander.NextArgument();
  size_t count = 0;
  // An empty argument ("") in the middle does not end the count; only the end of the text does.
  while (!expander.IsAtEnd()) {
    if (expander.NextArgument()) ++count;
  }
  return count;
}
