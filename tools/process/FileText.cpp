/*
 * Reads and writes whole files through streams in binary mode, so bytes pass unchanged, and
 * searches the text in memory.
 */
#include "tools/process/FileText.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelkin::process {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushed before the state is read, so a write that fails late is still reported.
  return static_cast<bool>(out.flush());
}

bool PathExists(const std::string& path) {
  std::error_code ignored;
  // symlink_status doesn't follow the link, so a dangling one counts.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

bool FileContains(const std::string& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  // Without this an empty needle would be found in an unreadable file.
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find(needle) != std::string::npos;
}

int CountOccurrences(const std::string& text, const std::string& needle) {
  // An empty needle would match at the same place for ever.
  if (needle.empty()) return 0;
  int count = 0;
  // Resumes behind each match: "aa" occurs twice in "aaaa", not three times.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace pelkin::process
