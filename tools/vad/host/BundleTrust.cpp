#include "tools/vad/host/BundleTrust.h"

#include "tools/vad/host/TrustedPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A chain of linked folders that never ends is refused rather than followed.
constexpr int kMaxLinkedFolderDepth = 8;

// Closes a walk's descriptor when the caller keeps none.
struct WalkedPath {
  explicit WalkedPath(TrustedPathResult r) : result(std::move(r)) {}
  WalkedPath(const WalkedPath&) = delete;
  WalkedPath& operator=(const WalkedPath&) = delete;
  ~WalkedPath() {
    if (result.fd >= 0) ::close(result.fd);
  }
  TrustedPathResult result;
};

bool IsTreeTrusted(const fs::path& root, const fs::path& bundle, uid_t hostUser, int linkDepth, std::string& why);

std::string ShownAs(const fs::path& path, const fs::path& bundle) {
  std::string shownAs = path == bundle ? "the bundle folder" : path.lexically_relative(bundle).string();
  if (shownAs.empty() || shownAs.rfind("..", 0) == 0) shownAs = path.string();
  return shownAs;
}

bool IsEntryTrusted(const fs::path& path, const fs::path& bundle, uid_t hostUser, int linkDepth, std::string& why) {
  const std::string shownAs = ShownAs(path, bundle);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    why = "cannot inspect " + shownAs + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISLNK(st.st_mode)) return IsOwnerAndModeTrusted(st, hostUser, shownAs, why);
  // The link is walked from / as the kernel would follow it, so that every folder above its
  // target is checked, and its owner with it.
  const WalkedPath target(WalkTrustedPath(path.string(), hostUser));
  switch (target.result.status) {
    case TrustedPathStatus::Missing:
      return true;  // a dangling link loads nothing
    case TrustedPathStatus::Untrusted:
      why = shownAs + " leads to what someone else could change: " + target.result.why;
      return false;
    case TrustedPathStatus::Trusted:
      break;
  }
  if (!IsOwnerAndModeTrusted(target.result.st, hostUser, "the target of " + shownAs, why)) return false;
  if (!S_ISDIR(target.result.st.st_mode)) return true;
  // A linked folder's files are loaded as the bundle's own.
  if (linkDepth >= kMaxLinkedFolderDepth) {
    why = shownAs + " leads through too many linked folders";
    return false;
  }
  return IsTreeTrusted(target.result.resolved, bundle, hostUser, linkDepth + 1, why);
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
  struct stat st {};
  if (lstat(bundlePath.c_str(), &st) != 0 && errno == ENOENT) return true;  // holds no code; the loader says so
  // The folders above the bundle first: whoever may write one of them may replace the bundle.
  const WalkedPath walked(WalkTrustedPath(bundlePath, hostUser));
  switch (walked.result.status) {
    case TrustedPathStatus::Missing:
      return true;
    case TrustedPathStatus::Untrusted:
      why = "the bundle's path is not safe: " + walked.result.why;
      return false;
    case TrustedPathStatus::Trusted:
      break;
  }
  if (!IsOwnerAndModeTrusted(walked.result.st, hostUser, "the bundle folder", why)) return false;
  // The tree is walked where the path led, so that a bundle path that is a link is judged by
  // what it leads to and the files are named relative to it.
  const fs::path bundle(walked.result.resolved);
  return IsTreeTrusted(bundle, bundle, hostUser, 0, why);
}

bool CheckBundleFileForLoading(const std::string& path, uid_t hostUser, CheckedBundleFile& out, std::string& why) {
  const WalkedPath file(WalkTrustedPath(path, hostUser));
  if (file.result.status != TrustedPathStatus::Trusted) {
    why = file.result.status == TrustedPathStatus::Missing ? path + " does not exist" : file.result.why;
    return false;
  }
  if (!S_ISREG(file.result.st.st_mode)) {
    why = path + " is not a regular file";
    return false;
  }
  if (!IsOwnerAndModeTrusted(file.result.st, hostUser, path, why)) return false;
  // The walk resolved every link, so its folder is reached again without any; the entry there
  // must still be the file checked.
  const fs::path resolved(file.result.resolved);
  TrustedPathResult folder = WalkTrustedPath(resolved.parent_path().string(), hostUser);
  struct stat entry {};
  if (folder.status != TrustedPathStatus::Trusted || !S_ISDIR(folder.st.st_mode) ||
      ::fstatat(folder.fd, resolved.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      entry.st_dev != file.result.st.st_dev || entry.st_ino != file.result.st.st_ino) {
    if (folder.fd >= 0) ::close(folder.fd);
    why = path + " changed while it was checked";
    return false;
  }
  out.folderFd = folder.fd;
  out.name = resolved.filename().string();
  out.st = file.result.st;
  return true;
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
