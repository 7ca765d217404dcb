/*
 * Takes one field per call from a comma-separated line, moving position past its comma but never
 * past a line end.
 */
#include "lib/core/LCSVReader.h"

bool GetCSVListItem(const char* list, size_t& position, char* out, size_t outSize) {
  if (outSize == 0) return false;
  out[0] = '\0';
  if (list == nullptr) return false;
  bool quoted = false;
  size_t copied = 0;
  size_t end = 0;  // just behind the last character that is kept
  for (;;) {
    const char c = list[position];
    if (c == '\0' || c == '\n' || c == '\r') break;
    ++position;
    if (c == ',' && !quoted) break;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // An overlong field is cut but still consumed, so the next call starts at the next field.
    if (copied >= outSize - 1) continue;
    if (c == ' ' && !quoted && copied == 0) continue;
    out[copied++] = c;
    if (c != ' ' || quoted) end = copied;
  }
  out[end] = '\0';
  return end != 0;
}
