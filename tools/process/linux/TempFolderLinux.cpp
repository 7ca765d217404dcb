// The private folder itself: mkdtemp makes it with mode 0700 under a name nobody can foresee.
#include "tools/process/TempFolder.h"

#include <cstdlib>
#include <vector>

namespace pelkin::process {

std::string MakeTempFolder(const std::string& prefix, const std::string& parent) {
  // A relative TMPDIR would name another folder after a change of the working folder.
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = !parent.empty() ? parent : tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  const std::string pattern = base + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

}  // namespace pelkin::process
