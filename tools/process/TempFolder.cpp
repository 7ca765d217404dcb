/*
 * Ties a folder on disk to an object's lifetime, with an empty path_ standing for a folder that
 * could not be made.
 */
#include "tools/process/TempFolder.h"

#include "tools/process/FileText.h"

#include <filesystem>
#include <system_error>

namespace pelkin::process {

TempFolder::TempFolder(const std::string& prefix, const std::string& parent) : path_(MakeTempFolder(prefix, parent)) {}

TempFolder::~TempFolder() {
  if (keep_ || path_.empty()) return;
  // The error_code overload reports a failed removal here instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempFolder::WriteFile(const std::string& name, const std::string& content) const {
  std::error_code ignored;
  // For `a/b/file.txt` this makes `a/b` first.
  std::filesystem::create_directories(std::filesystem::path(*this / name).parent_path(), ignored);
  WriteWholeFile(*this / name, content);
}

void TempFolder::MakeFolder(const std::string& name) const {
  std::error_code ignored;
  std::filesystem::create_directories(*this / name, ignored);
}

}  // namespace pelkin::process
