// Well-known folders after the XDG base-directory and user-directory conventions: data in
// XDG_DATA_HOME, caches in XDG_CACHE_HOME, the standard user folders from user-dirs.dirs in
// XDG_CONFIG_HOME. A variable that is unset, empty or not absolute is ignored, as the
// conventions require.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/LFile.h"
#include "lib/core/LFileSearchPath.h"

namespace {

void WritePath(char* out, const std::string& path) {
  if (path.size() >= kLFilePathSize) {
    // A folder that does not fit is no folder: callers fall back rather than use a cut one.
    out[0] = 0;
    return;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
}

std::string PasswordHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? size_t(size) : 16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string Home() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  return PasswordHome();
}

std::string BaseFolder(const char* variable, const char* homeRelative) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return Home() + "/" + homeRelative;
}

// The value of key in user-dirs.dirs ("$HOME/Music" or an absolute path), or empty.
std::string UserDirectory(const char* key) {
  std::string file = BaseFolder("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs";
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return {};
  std::string result;
  char line[1024];
  size_t keyLength = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strncmp(p, key, keyLength) != 0 || p[keyLength] != '=') continue;
    p += keyLength + 1;
    if (*p != '"') continue;
    ++p;
    std::string value;
    bool closed = false;
    for (; *p != 0; ++p) {
      if (*p == '\\' && p[1] != 0) {
        value.push_back(*++p);
      } else if (*p == '"') {
        closed = true;
        break;
      } else {
        value.push_back(*p);
      }
    }
    if (!closed) continue;
    std::string home = Home();
    if (value.compare(0, 6, "$HOME/") == 0) {
      value = home + value.substr(5);
    } else if (value == "$HOME") {
      value = home;
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    // A user folder set to the home folder itself means "none".
    result = value == home || value == home + "/" ? std::string() : value;
  }
  std::fclose(f);
  return result;
}

const char* UserDirectoryKey(unsigned directory) {
  switch (directory) {
    case kLFileDirDocuments:
      return "XDG_DOCUMENTS_DIR";
    case kLFileDirDesktop:
      return "XDG_DESKTOP_DIR";
    case kLFileDirDownloads:
      return "XDG_DOWNLOAD_DIR";
    case kLFileDirMovies:
      return "XDG_VIDEOS_DIR";
    case kLFileDirMusic:
      return "XDG_MUSIC_DIR";
    case kLFileDirPictures:
      return "XDG_PICTURES_DIR";
    default:
      return nullptr;
  }
}

}  // namespace

bool LFileMakeFolderTree(const char* path, unsigned mode) {
  if (path == nullptr || path[0] == 0) return false;
  std::string partial;
  const char* p = path;
  do {
    const char* next = std::strchr(p + 1, '/');
    partial.assign(path, next ? size_t(next - path) : std::strlen(path));
    if (!partial.empty() && partial != "/") mkdir(partial.c_str(), mode_t(mode));
    p = next;
  } while (p != nullptr);
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool LFileSearchPathForDirectory(unsigned directory, bool userDomain, char* out) {
  out[0] = 0;
  if (!userDomain) return false;  // no system-wide folders of these kinds
  std::string folder;
  if (directory == kLFileDirApplicationSupport) {
    folder = BaseFolder("XDG_DATA_HOME", ".local/share");
  } else if (directory == kLFileDirCaches) {
    folder = BaseFolder("XDG_CACHE_HOME", ".cache");
  } else if (const char* key = UserDirectoryKey(directory)) {
    folder = UserDirectory(key);
  }
  if (folder.empty()) return false;
  if (directory == kLFileDirApplicationSupport || directory == kLFileDirCaches) {
    // The base folders are created on first use, private to the user.
    LFileMakeFolderTree(folder.c_str(), 0700);
  }
  WritePath(out, folder);
  return out[0] != 0;
}

void LFileGetHomeDirectory(char* out) { WritePath(out, Home()); }

void LFileGetPasswordHomeDirectory(char* out) { WritePath(out, PasswordHome()); }

void LFileGetTrashFolder(char* out) { WritePath(out, BaseFolder("XDG_DATA_HOME", ".local/share") + "/Trash/files"); }

void LFileGetRecentDocumentsFile(char* out) {
  WritePath(out, BaseFolder("XDG_DATA_HOME", ".local/share") + "/recently-used.xbel");
}
