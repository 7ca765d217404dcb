#include "tools/vad/host/BundleTrust.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string OwnerText(uid_t uid) { return "user " + std::to_string(uid); }

// Checks one file's owner and mode; `shownAs` is how the message names it.
bool IsFileTrusted(const struct stat& st, uid_t hostUser, const std::string& shownAs, std::string& why) {
  if (st.st_uid != 0 && st.st_uid != hostUser) {
    why = shownAs + " belongs to " + OwnerText(st.st_uid) + ", neither root nor the audio server's " +
          OwnerText(hostUser);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = shownAs + " is writable by " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") +
          " (chmod go-w it)";
    return false;
  }
  return true;
}

bool IsTreeTrusted(const fs::path& root, const fs::path& bundle, uid_t hostUser, int linkDepth, std::string& why);

bool IsEntryTrusted(const fs::path& path, const fs::path& bundle, uid_t hostUser, int linkDepth, std::string& why) {
  std::string shownAs = path == bundle ? "the bundle folder" : path.lexically_relative(bundle).string();
  if (shownAs.empty() || shownAs.rfind("..", 0) == 0) shownAs = path.string();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    why = "cannot inspect " + shownAs + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISLNK(st.st_mode)) return IsFileTrusted(st, hostUser, shownAs, why);
  // A link's own mode means nothing; who owns it and what it leads to do.
  if (st.st_uid != 0 && st.st_uid != hostUser) return IsFileTrusted(st, hostUser, shownAs, why);
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return true;  // a dangling link loads nothing
  if (!IsFileTrusted(target, hostUser, "the target of " + shownAs, why)) return false;
  if (!S_ISDIR(target.st_mode)) return true;
  // A linked folder's files are loaded as the bundle's own; a chain of links that never ends is
  // refused rather than followed.
  if (linkDepth >= 8) {
    why = shownAs + " leads through too many linked folders";
    return false;
  }
  std::error_code code;
  const fs::path resolved = fs::canonical(path, code);
  if (code) return true;
  return IsTreeTrusted(resolved, bundle, hostUser, linkDepth + 1, why);
}

bool IsTreeTrusted(const fs::path& root, const fs::path& bundle, uid_t hostUser, int linkDepth, std::string& why) {
  std::error_code code;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, code), end;
  for (; !code && it != end; it.increment(code)) {
    if (!IsEntryTrusted(it->path(), bundle, hostUser, linkDepth, why)) return false;
  }
  if (code) {
    why = "cannot read the bundle's files: " + code.message();
    return false;
  }
  return true;
}

}  // namespace

bool IsBundleTrusted(const std::string& bundlePath, uid_t hostUser, std::string& why) {
  const fs::path bundle(bundlePath);
  struct stat st {};
  if (lstat(bundle.c_str(), &st) != 0 && errno == ENOENT) return true;  // holds no code; the loader says so
  return IsEntryTrusted(bundle, bundle, hostUser, 0, why) && IsTreeTrusted(bundle, bundle, hostUser, 0, why);
}

void RemoveGroupAndOtherWrite(const std::string& path) {
  std::error_code code;
  const auto strip = [&](const fs::path& file) {
    if (fs::is_symlink(file, code)) return;
    fs::permissions(file, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, code);
  };
  strip(path);
  for (fs::recursive_directory_iterator it(path, code), end; !code && it != end; it.increment(code)) strip(it->path());
}
