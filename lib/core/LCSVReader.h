// Reading the items of one comma-separated line.
#pragma once

#include <cstddef>

// Reads the item that starts at list[position] into out (at most outSize - 1 characters) and
// moves position past it and past its comma. Double quotes group text that may hold commas and
// spaces and are not copied; leading and trailing unquoted spaces are dropped. The end of the
// text or a line break ends the item without moving position past it. True when the item is
// not empty.
bool GetCSVListItem(const char* list, size_t& position, char* out, size_t outSize);
