// Whole files as text, for programs and tests that read what another process wrote.
#pragma once

#include <string>

namespace pelkin::process {

// The file's bytes; "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Replaces the file's bytes; false when it cannot be written.
bool WriteWholeFile(const std::string& path, const std::string& bytes);
// Whether anything (a dangling link too) is at `path`.
bool PathExists(const std::string& path);
// Whether the file holds `needle`; false when it cannot be read.
bool FileContains(const std::string& path, const std::string& needle);
// How often `needle` occurs in `text`, not overlapping.
int CountOccurrences(const std::string& text, const std::string& needle);

}  // namespace pelkin::process
