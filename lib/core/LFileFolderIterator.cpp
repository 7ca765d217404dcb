// LFile::FolderIterator and LFile::FolderIteratorAllFiles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "lib/core/LFile.h"
#include "lib/core/LCharSetUTF.h"

namespace {

// Walks one folder's entries and stops at those whose names pass a filter. Open takes ownership of
// the directory stream and moves straight to the first match; Next repeats that step, and reaching
// the end closes the stream. The getters read pDir and pEntry, which Close clears together.
// FolderIteratorAllFiles takes a path to a file or a folder and, for a file, searches its parent
// folder for that one name.
char Lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

// Iterative wildcard match with one back-tracking point per '*': linear in practice and
// never recursive, whatever the pattern.
bool Match(const char* pattern, const char* name) {
  // After a mismatch, star lets the last '*' swallow one more byte, and resume marks where that
  // attempt began. For "*.txt" against "a.b.txt", the attempt at ".b.txt" fails on 'b', so
  // matching restarts one byte further and succeeds at the last dot.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != 0) {
    // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where the
    // name holds a '*' itself.
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != 0 && (*pattern == '?' || Lower(*pattern) == Lower(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

}  // namespace

bool LFile::FolderIterator::IsDotFolderOrMetadata(const char* name) {
  // A null name counts as an entry to skip. The last test compares a prefix of 8 bytes, so
  // "__MACOSX_old" is skipped too.
  if (name == nullptr) return true;
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strncmp(name, "__MACOSX", 8) == 0;
}

bool LFile::FolderIterator::MatchPattern(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return false;
  return Match(pattern, name);
}

bool LFile::FolderIterator::_Matches(const char* name) const {
  return !IsDotFolderOrMetadata(name) && Match(szPattern, name);
}

bool LFile::FolderIterator::Open(const char* folder, const char* pattern) {
  Close();
  if (folder == nullptr || pattern == nullptr) return false;
  // The folder the caller named may be a link to one; its entries are then reported through
  // GetFolderDescriptor, so that callers decide about each entry without following it.
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours and must be
  // closed here.
  pDir = fdopendir(fd);
  if (pDir == nullptr) {
    close(fd);
    return false;
  }
  utf8strlcpy(szFolder, folder, kLFilePathSize);
  utf8strlcpy(szPattern, pattern, kLFilePathSize);
  // The pattern must be stored by now, since _Matches reads it. False means either that the folder
  // did not open or that nothing in it matched.
  return AdvanceToMatch();
}

void LFile::FolderIterator::Close() {
  if (pDir != nullptr) closedir(pDir);
  pDir = nullptr;
  // The entry lives in the stream's storage, so it must not outlast closedir.
  pEntry = nullptr;
}

bool LFile::FolderIterator::_GetNextFile() {
  if (pDir == nullptr) return false;
  // readdir returns null both at the end and on an error, and sets errno only for an error.
  errno = 0;
  pEntry = readdir(pDir);
  if (pEntry == nullptr) {
    Close();
    return false;
  }
  return true;
}

bool LFile::FolderIterator::AdvanceToMatch() {
  while (_GetNextFile()) {
    if (_Matches(pEntry->d_name)) return true;
  }
  return false;
}

bool LFile::FolderIterator::Next() { return AdvanceToMatch(); }

void LFile::FolderIterator::GetFilePath(char* out) const { _MakeFilePath(out, szFolder, GetFileName(), ""); }

int LFile::FolderIterator::GetFolderDescriptor() const { return pDir != nullptr ? dirfd(pDir) : -1; }

bool LFile::FolderIterator::IsFolder() const {
  struct stat st {};
  // Looks the name up relative to the open folder and does not follow links, so a link to a folder
  // is not reported as a folder.
  return pEntry != nullptr && fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

bool LFile::FolderIterator::IsSymbolicLink() const {
  struct stat st {};
  return pEntry != nullptr && fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

bool LFile::FolderIteratorAllFiles::_Matches(const char* name) const {
  // A single file is compared exactly, so a '*' or '?' in its name has no special meaning here.
  return !bSingleFile || std::strcmp(name, szPattern) == 0;
}

bool LFile::FolderIteratorAllFiles::OpenPath(const char* path) {
  if (path == nullptr) return false;
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    char folder[kLFilePathSize];
    char name[kLFilePathSize];
    _GetFolderFromPath(folder, path);
    _GetFileFromPath(name, path);
    // Set before Open, which already searches for the first match.
    bSingleFile = true;
    // An empty folder part, as for a bare "a.txt", means the current directory.
    return Open(folder[0] != 0 ? folder : ".", name);
  }
  bSingleFile = false;
  return Open(path, "*");
}
