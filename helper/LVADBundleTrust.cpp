#include "helper/LVADBundleTrust.h"

#include "helper/LVADFileSystemKind.h"
#include "helper/LVADFolderHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// Closes every descriptor of the walk, whatever way it ends.
class FolderStack {
public:
  ~FolderStack() {
    for (int fd : fds_) ::close(fd);
  }
  void Push(int fd) { fds_.push_back(fd); }
  void Pop() {
    ::close(fds_.back());
    fds_.pop_back();
  }
  int Top() const { return fds_.back(); }
  size_t Size() const { return fds_.size(); }

private:
  std::vector<int> fds_;
};

bool Fail(std::string* reason, const std::string& what, const std::string& why) {
  if (reason != nullptr) *reason = what + ": " + why;
  return false;
}

// Why openat could not give a folder for `name` below `parent`, told by what is there.
std::string WhyNotAFolder(int parent, const char* name, int openError) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "not found" : std::string("cannot be opened (") + std::strerror(openError) + ")";
  }
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  return std::string("cannot be opened (") + std::strerror(openError) + ")";
}

// Checks the opened folder `fd` for `place`; `shown` names it in the reason.
bool CheckFolder(int fd, LVADTrustPlace place, const std::string& shown, std::string* reason) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(reason, shown, "cannot be examined");
  if (!S_ISDIR(st.st_mode)) return Fail(reason, shown, "not a folder");
  std::string why;
  if (!LVADIsTrustedObject(st, place, &why) || !LVADIsTrustedFileSystem(fd, &why)) return Fail(reason, shown, why);
  return true;
}

}  // namespace

bool LVADIsTrustedObject(const struct stat& st, LVADTrustPlace place, std::string* reason) {
  const uid_t helperUser = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != helperUser) {
    if (reason != nullptr)
      *reason = "owned by uid " + std::to_string(st.st_uid) + ", neither root nor the helper's user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // Only a sticky folder of root's keeps others from renaming or replacing what they do not own.
  if (place == LVADTrustPlace::Above && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) {
    return true;
  }
  if (reason != nullptr) *reason = "writable by its group or others";
  return false;
}

bool LVADIsTrustedFileSystem(int fd, std::string* reason) {
  const LVADFileSystemKind kind = LVADGetFileSystemKind(fd);
  if (kind == LVADFileSystemKind::Unknown) {
    if (reason != nullptr) *reason = "its file system cannot be examined";
    return false;
  }
  if (kind == LVADFileSystemKind::Userspace) {
    if (reason != nullptr) *reason = "on a FUSE file system, whose owners the kernel does not vouch for";
    return false;
  }
  return true;
}

int LVADOpenTrustedBundle(const char* offeredPath, std::string* reason) {
  if (offeredPath == nullptr || *offeredPath == '\0') {
    Fail(reason, "the offered path", "empty");
    return -1;
  }
  std::string path = offeredPath;
  if (path[0] != '/') {
    // The working folder is the helper's own; its folders are checked below like any other.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      Fail(reason, path, "relative, and the working folder is unknown");
      return -1;
    }
    path = std::string(cwd) + "/" + path;
  }

  FolderStack folders;
  int rootFd = LVADOpenFolderHandleAt(AT_FDCWD, "/", false);
  if (rootFd < 0) {
    Fail(reason, "/", "cannot be opened");
    return -1;
  }
  folders.Push(rootFd);
  if (!CheckFolder(rootFd, LVADTrustPlace::Above, "/", reason)) return -1;

  // The shown prefix follows the components as walked, so that a reason names what failed.
  std::vector<std::string> shown{""};
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // No link was followed, so the parent is the folder walked before.
      if (folders.Size() > 1) {
        folders.Pop();
        shown.pop_back();
      }
      continue;
    }
    const std::string here = shown.back() + "/" + name;
    int fd = LVADOpenFolderHandleAt(folders.Top(), name.c_str(), true);
    if (fd < 0) {
      Fail(reason, here, WhyNotAFolder(folders.Top(), name.c_str(), errno));
      return -1;
    }
    folders.Push(fd);
    shown.push_back(here);
    if (!CheckFolder(fd, LVADTrustPlace::Above, here, reason)) return -1;
  }

  const std::string bundle = shown.back().empty() ? "/" : shown.back();
  if (!CheckFolder(folders.Top(), LVADTrustPlace::Inside, bundle, reason)) return -1;
  // Reopening "." of the checked descriptor resolves nothing: it is the same folder.
  int bundleFd = ::openat(folders.Top(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bundleFd < 0) {
    Fail(reason, bundle, std::string("cannot be read (") + std::strerror(errno) + ")");
    return -1;
  }
  return bundleFd;
}
