/*
 * Resolves a path one component at a time on O_PATH descriptors and refuses it at the first folder
 * or link that fails the ownership and mode rules. WalkTrustedPath works on two structures: a
 * queue of components still to walk, and a FolderStack of the folders passed so far, whose top is
 * where the next component is opened. A link puts its target's components at the front of the
 * queue, and ".." pops the stack. The stack closes its descriptors on every return, so a
 * descriptor given to the caller must not be one the stack holds.
 */
#include "tools/vad/host/TrustedPath.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace {

std::string OwnerText(uid_t uid) { return "user " + std::to_string(uid); }

// Splits at slashes and drops empty parts and ".", so "/a//./b/../c" gives a, b, "..", c. The ".."
// has to stay: b may be a link, and its parent is then known only once the link has been followed.
std::deque<std::string> ComponentsOf(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  // With "a/" the second round starts at 2, the size of the string, finds no slash and adds
  // nothing, so a trailing slash makes no component.
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) {
      std::string part = path.substr(at, end - at);
      if (part != ".") parts.push_back(std::move(part));
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

// The folders walked so far, "/" first, each with its descriptor; closes them all at the end.
class FolderStack {
public:
  FolderStack() = default;
  // A copy would close the same descriptors a second time.
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;
  ~FolderStack() {
    while (!folders_.empty()) Pop();
  }
  void Push(int fd, std::string name, bool shared) { folders_.push_back({fd, std::move(name), shared}); }
  void Pop() {
    ::close(folders_.back().fd);
    folders_.pop_back();
  }
  // The root stays on the stack, so TopFd has a folder to give throughout the walk.
  void PopToRoot() {
    while (folders_.size() > 1) Pop();
  }
  size_t Depth() const { return folders_.size(); }
  int TopFd() const { return folders_.back().fd; }
  bool TopIsShared() const { return folders_.back().shared; }
  std::string PathOf(const std::string& name) const {
    std::string path;
    // Entry 0 is "/" with an empty name, so joining starts at 1: with "/", "usr" and "lib" on the
    // stack, the name "x" gives "/usr/lib/x".
    for (size_t i = 1; i < folders_.size(); ++i) path += "/" + folders_[i].name;
    return path + "/" + name;
  }
  std::string TopPath() const {
    std::string path;
    for (size_t i = 1; i < folders_.size(); ++i) path += "/" + folders_[i].name;
    return path.empty() ? "/" : path;
  }

private:
  struct Folder {
    int fd;
    std::string name;
    bool shared;  // passed only as a root-owned sticky folder
  };
  std::vector<Folder> folders_;
};

// The folder rule; `shared` tells that it passed only by the sticky exception.
bool IsFolderTrusted(const struct stat& st, uid_t hostUser, const std::string& shownAs, bool& shared,
                     std::string& why) {
  shared = false;
  if (!S_ISDIR(st.st_mode)) {
    why = shownAs + " is not a folder";
    return false;
  }
  // Root's folder with mode 1777 passes here as shared. With mode 1755 nobody else can add
  // entries, so it goes on to the ordinary rule and passes there with `shared` false.
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    shared = true;
    return true;
  }
  return IsOwnerAndModeTrusted(st, hostUser, shownAs, why);
}

TrustedPathResult Refuse(std::string why) {
  TrustedPathResult result;
  result.status = TrustedPathStatus::Untrusted;
  result.why = std::move(why);
  return result;
}

}  // namespace

bool IsOwnerAndModeTrusted(const struct stat& st, uid_t hostUser, const std::string& shownAs, std::string& why) {
  if (st.st_uid != 0 && st.st_uid != hostUser) {
    why = shownAs + " belongs to " + OwnerText(st.st_uid) + ", neither root nor the audio server's " +
          OwnerText(hostUser);
    return false;
  }
  // Others are named before the group when both may write: 0775 reports "its group", 0757 and 0777
  // report "others".
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = shownAs + " is writable by " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (chmod go-w it)";
    return false;
  }
  return true;
}

TrustedPathResult WalkTrustedPath(const std::string& path, uid_t hostUser) {
  if (path.empty()) return Refuse("an empty path");
  std::deque<std::string> pending = ComponentsOf(path);
  // The working folder's own components go in front, so the folders above it are checked too:
  // "c/d" in /a/b is walked as a, b, c, d from the root.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return Refuse(std::string("cannot know the working folder: ") + std::strerror(errno));
    std::deque<std::string> base = ComponentsOf(cwd);
    pending.insert(pending.begin(), base.begin(), base.end());
  }

  FolderStack folders;
  {
    // O_PATH needs no read permission on the folder itself, and such a descriptor still serves
    // fstat and openat.
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (root < 0 || ::fstat(root, &st) != 0) {
      // Saved first, because close may change errno before the message is made.
      const int error = errno;
      if (root >= 0) ::close(root);
      return Refuse(std::string("cannot inspect /: ") + std::strerror(error));
    }
    bool shared = false;
    std::string why;
    if (!IsFolderTrusted(st, hostUser, "the folder /", shared, why)) {
      ::close(root);
      return Refuse(why);
    }
    folders.Push(root, "", shared);
  }
  // The folder walked to is itself the final component: a path ending in "..", or a link to
  // "/" or to ".".
  auto topFolder = [&]() {
    TrustedPathResult result;
    // A duplicate, because the stack closes its own descriptor when the walk returns.
    result.fd = ::fcntl(folders.TopFd(), F_DUPFD_CLOEXEC, 0);
    if (result.fd < 0 || ::fstat(result.fd, &result.st) != 0) {
      if (result.fd >= 0) ::close(result.fd);
      return Refuse("cannot inspect " + folders.TopPath());
    }
    result.status = TrustedPathStatus::Trusted;
    result.resolved = folders.TopPath();
    return result;
  };

  // Counted over the whole walk and not per component, which is what ends a loop of links such as
  // a to b and b to a.
  int linksFollowed = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    // Taken before a link is expanded. A final link only queues its target and continues, so the
    // last component of that target becomes the final one.
    const bool isFinal = pending.empty();
    if (name == "." || name == "..") {
      // The parent was checked on the way down; at "/" ".." is "/" itself.
      if (name == ".." && folders.Depth() > 1) folders.Pop();
      if (isFinal) return topFolder();
      continue;
    }
    const std::string shownPath = folders.PathOf(name);
    // With O_PATH, O_NOFOLLOW opens the link itself instead of failing, so the fstat below sees
    // the link and the walk decides where it leads.
    const int fd = ::openat(folders.TopFd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Only ENOENT proves that nothing is there. Any other error, such as a denied search, leaves
      // the question open and is refused.
      if (error != ENOENT) return Refuse("cannot inspect " + shownPath + ": " + std::strerror(error));
      // Nothing is there; in a folder anyone may add to, someone could put something there.
      if (folders.TopIsShared())
        return Refuse(shownPath + " does not exist in the shared folder " + folders.TopPath() +
                      ", where anyone could create it");
      TrustedPathResult result;
      result.status = TrustedPathStatus::Missing;
      result.resolved = shownPath;
      return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return Refuse("cannot inspect " + shownPath + ": " + std::strerror(error));
    }
    if (S_ISLNK(st.st_mode)) {
      // A link's own mode means nothing (it cannot be changed, only replaced); who owns it and
      // where it leads do.
      char target[PATH_MAX];
      // The empty name reads the link behind `fd`, the same object whose owner was taken by fstat,
      // even if the path has been changed since.
      const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      ::close(fd);
      if (st.st_uid != 0 && st.st_uid != hostUser) {
        return Refuse("the link " + shownPath + " belongs to " + OwnerText(st.st_uid) +
                      ", neither root nor the audio server's " + OwnerText(hostUser));
      }
      if (++linksFollowed > kMaxLinksOnPath) return Refuse(shownPath + " leads through too many links");
      // readlinkat cuts a long target without an error, so a completely filled buffer counts as
      // unreadable.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return Refuse("cannot read the link " + shownPath);
      const std::string to(target, static_cast<size_t>(n));
      std::deque<std::string> parts = ComponentsOf(to);
      // A relative target starts at the folder holding the link, which is still on top because
      // links are never pushed. With d pending, a link to "../b" in /x/y leaves "..", b, d in the
      // queue.
      if (to[0] == '/') folders.PopToRoot();
      if (parts.empty()) parts.push_back(".");  // a link to "/" (or "//")
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    // Returned without the folder rule and whatever its type; `fd` passes to the caller, who must
    // close it.
    if (isFinal) {
      TrustedPathResult result;
      result.status = TrustedPathStatus::Trusted;
      result.fd = fd;
      result.st = st;
      result.resolved = shownPath;
      return result;
    }
    bool shared = false;
    std::string why;
    if (!IsFolderTrusted(st, hostUser, "the folder " + shownPath, shared, why)) {
      ::close(fd);
      return Refuse(why);
    }
    // Pushed only after passing the rule, which is why ".." can go back to a parent without
    // checking it again.
    folders.Push(fd, name, shared);
  }
  return topFolder();  // a path of "/" alone
}
