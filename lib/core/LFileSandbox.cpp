// Sandbox helpers over realpath(3) and lstat(2).
#include "lib/core/LFileSandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/LFile.h"

namespace {

// Splits at '/' and drops empty pieces, so "/a//b/" and "/a/b" both give "a", "b", and "/" gives
// an empty list. "." and ".." stay as ordinary components.
std::vector<std::string> Components(const char* path) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = path; *p != 0; ++p) {
    if (*p == '/') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next component
      // is collected.
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Gives an empty string when realpath fails, for instance because some component does not exist.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

// Outside both the home folder as named and the home folder as it really is.
bool IsOutsideHome(const std::string& path, const char* home) {
  if (LFileSandbox::IsPathWithin(path.c_str(), home)) return false;
  // The home may itself be reached through a link, and resolved paths then lie only under its real
  // location. If the home cannot be resolved, the test against its given name decides alone.
  std::string realHome = RealPath(home);
  return realHome.empty() || !LFileSandbox::IsPathWithin(path.c_str(), realHome.c_str());
}

bool Give(char* out, const std::string& where) {
  // One byte is kept for the terminator, so the longest path that fits has kLFilePathSize - 1
  // characters. A longer one is refused, not cut short, since a cut path would name something
  // else.
  if (where.size() >= kLFilePathSize) {
    out[0] = 0;
    return false;
  }
  memcpy(out, where.c_str(), where.size() + 1);
  return true;
}

}  // namespace

bool LFileSandbox::IsPathWithin(const char* path, const char* folder) {
  if (path == nullptr || folder == nullptr || path[0] != '/' || folder[0] != '/') return false;
  std::vector<std::string> inner = Components(path);
  std::vector<std::string> outer = Components(folder);
  // A folder with more components than the path cannot contain it. "/" has none, so the loop below
  // finds no mismatch and every absolute path is within it.
  if (outer.size() > inner.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

bool LFileSandbox::IsPathInSandbox(const char* path) {
  char home[kLFilePathSize];
  LFile::GetUserFolder(home);
  return IsPathWithin(path, home);
}

bool LFileSandbox::MakeNonSandboxedFilePath(char* out, const char* path) {
  if (out == nullptr) return false;
  out[0] = 0;
  if (path == nullptr || path[0] == 0) return false;
  char home[kLFilePathSize];
  LFile::GetUserFolder(home);
  struct stat st {};
  if (stat(path, &st) == 0) {
    std::string real = RealPath(path);
    return !real.empty() && IsOutsideHome(real, home) && Give(out, real);
  }
  if (!IsPathWithin(path, home)) return false;
  std::vector<std::string> parts = Components(path);
  // The path is known to lie within the home, so it has at least this many components and the
  // indexing below stays in range. The home's own components are joined unchecked; the search for
  // links starts after them.
  size_t first = Components(home).size();
  std::string prefix;
  for (size_t i = 0; i < first; ++i) prefix += "/" + parts[i];
  for (size_t i = first; i < parts.size(); ++i) {
    prefix += "/" + parts[i];
    if (lstat(prefix.c_str(), &st) != 0) return false;  // missing from here on: no link ahead
    if (!S_ISLNK(st.st_mode)) continue;
    std::string resolved = RealPath(prefix.c_str());
    if (resolved.empty()) {
      // A dangling link: where it points, as far as it can be told.
      char target[PATH_MAX];
      // readlink does not terminate its result, so one byte is held back for the zero written
      // below.
      ssize_t n = readlink(prefix.c_str(), target, sizeof target - 1);
      if (n <= 0) return false;
      target[n] = 0;
      resolved = target[0] == '/' ? target : prefix.substr(0, prefix.find_last_of('/') + 1) + target;
    }
    if (!IsOutsideHome(resolved, home)) return false;
    std::string rest;
    for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
    // With "away" linking to /outside, the missing path home/away/new/name gives /outside plus
    // "/new/name".
    return Give(out, resolved + rest);
  }
  return false;
}
