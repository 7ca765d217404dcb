/*
 * Copies a bundle folder into another folder, entry by entry, and removes folder trees. Both walks
 * work relative to open folder descriptors and look at entries without following links. A copy
 * passes one CopyWalk through its recursion, which adds up entries and bytes over the whole tree,
 * and the first failure ends the walk with its reason. A process-wide stop flag, polled between
 * entries and between chunks of a file, makes running copies fail early; removal ignores it.
 */
#include "helper/LVADBundleTree.h"

#include "helper/LVADBundleTrust.h"
#include "helper/LVADScopedDescriptor.h"
#include "lib/core/LFileUntrusted.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Shared by every copy in the process and stays set until LVADResumeBundleCopies clears it, so a
// copy begun in between also fails at its first entry.
std::atomic<bool> gCopiesStopped{false};

}  // namespace

void LVADStopBundleCopies() { gCopiesStopped = true; }
void LVADResumeBundleCopies() { gCopiesStopped = false; }

namespace {

// The totals cover the whole tree, not one folder, and neither may pass its limit while the walk
// goes on: the remaining budgets are unsigned subtractions that would otherwise wrap.
struct CopyWalk {
  size_t nEntries = 0;
  uint64_t nBytes = 0;
  std::string* pReason = nullptr;

  // Always answers false, so that callers can return its result directly. An empty entry marks a
  // reason that concerns the whole bundle rather than one path.
  bool Fail(const std::string& entry, const std::string& why) {
    if (pReason != nullptr) *pReason = entry.empty() ? why : entry + ": " + why;
    return false;
  }
};

std::string Below(const std::string& folder, const char* name) { return folder.empty() ? name : folder + "/" + name; }

// The names in the opened folder, without "." and "..", in name order; false when there are
// more than `budget`.
bool ListFolder(int folderFd, size_t budget, std::vector<std::string>* names, bool* overBudget) {
  *overBudget = false;
  // Opens the folder anew because closedir closes the descriptor it was given, while folderFd must
  // stay usable. The new opening also has its own read position, so each listing starts at the
  // beginning.
  int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return false;
  }
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Checked before adding, so exactly `budget` names still pass: with a budget of 2, the third
    // name sets overBudget. The names gathered so far stay in the list, which RemoveBelow relies
    // on.
    if (names->size() == budget) {
      *overBudget = true;
      break;
    }
    names->emplace_back(entry->d_name);
  }
  ::closedir(dir);
  if (failed || *overBudget) return false;
  std::sort(names->begin(), names->end());
  return true;
}

bool CopyFile(int sourceFolder, int targetFolder, const char* name, const std::string& shown, CopyWalk& walk) {
  LUntrustedFileError error = LUntrustedFileError::None;
  struct stat st;
  LVADScopedDescriptor source(LOpenUntrustedFile(sourceFolder, name, &error, {}, &st));
  if (!source.Valid()) {
    switch (error) {
      case LUntrustedFileError::Link:
        return walk.Fail(shown, "a symbolic link");
      case LUntrustedFileError::NotRegular:
        return walk.Fail(shown, "not a regular file or folder");
      case LUntrustedFileError::Missing:
        return walk.Fail(shown, "vanished while the bundle was copied");
      default:
        return walk.Fail(shown, "cannot be read");
    }
  }
  std::string why;
  if (!LVADIsTrustedObject(st, LVADTrustPlace::Inside, &why)) return walk.Fail(shown, why);
  // Compares with what is left instead of adding to nBytes, which could overflow. This refuses an
  // oversized file before its target is created.
  if (static_cast<uint64_t>(st.st_size) > kVADMaxBundleBytes - walk.nBytes) {
    return walk.Fail("", "the bundle's files hold more than " + std::to_string(kVADMaxBundleBytes) + " bytes");
  }
  // O_EXCL makes an existing entry an error instead of overwriting it. The file stays at 0600 at
  // most until its contents are complete; the final mode is set last.
  LVADScopedDescriptor target(::openat(targetFolder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.Valid()) return walk.Fail(shown, std::string("cannot be written (") + std::strerror(errno) + ")");

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (gCopiesStopped.load(std::memory_order_relaxed)) return walk.Fail("", "stopped");
    ssize_t n = ::read(source.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return walk.Fail(shown, "cannot be read");
    if (n == 0) break;
    // A file may grow while it is read: the bound counts what was read, not what fstat said.
    walk.nBytes += static_cast<uint64_t>(n);
    if (walk.nBytes > kVADMaxBundleBytes) {
      return walk.Fail("", "the bundle's files hold more than " + std::to_string(kVADMaxBundleBytes) + " bytes");
    }
    // write may take only part of the chunk, so the loop goes on from `done`.
    for (ssize_t done = 0; done < n;) {
      ssize_t written = ::write(target.Get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return walk.Fail(shown, std::string("cannot be written (") + std::strerror(errno) + ")");
      done += written;
    }
  }
  // Write bits for others and every set-id bit go: the copy grants what the original granted
  // and no more.
  if (::fchmod(target.Get(), st.st_mode & 0755) != 0) return walk.Fail(shown, "its mode cannot be set");
  return true;
}

// Each level keeps its source and target folders open while it descends, so the depth limit also
// bounds the descriptors and stack in use.
bool CopyFolder(int sourceFolder, int targetFolder, const std::string& shown, size_t depth, CopyWalk& walk) {
  std::vector<std::string> names;
  bool overBudget = false;
  if (!ListFolder(sourceFolder, kVADMaxBundleEntries - walk.nEntries, &names, &overBudget)) {
    if (overBudget)
      return walk.Fail("", "the bundle holds more than " + std::to_string(kVADMaxBundleEntries) + " entries");
    return walk.Fail(shown, "cannot be listed");
  }
  // Counted before descending, so subfolders get only what their parents' listings left over.
  walk.nEntries += names.size();

  for (const std::string& entry : names) {
    if (gCopiesStopped.load(std::memory_order_relaxed)) return walk.Fail("", "stopped");
    const char* name = entry.c_str();
    const std::string here = Below(shown, name);
    struct stat st;
    if (::fstatat(sourceFolder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return walk.Fail(here, "vanished while the bundle was copied");
    }
    if (S_ISLNK(st.st_mode)) return walk.Fail(here, "a symbolic link");
    // Not even opened: opening a device may act on it.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return walk.Fail(here, "not a regular file or folder");
    if (S_ISREG(st.st_mode)) {
      if (!CopyFile(sourceFolder, targetFolder, name, here, walk)) return false;
      continue;
    }
    // The top folder has depth 0. With a limit of 2, a/b would be copied but a folder a/b/c
    // refused; files inside a/b would still pass.
    if (depth + 1 > kVADMaxBundleDepth) {
      return walk.Fail("", "the bundle's folders nest deeper than " + std::to_string(kVADMaxBundleDepth));
    }
    // What counts is the descriptor's own fstat: the entry may have changed since fstatat.
    LVADScopedDescriptor source(
        ::openat(sourceFolder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source.Valid())
      return walk.Fail(here,
                       errno == ENOTDIR || errno == ELOOP ? "changed while the bundle was copied" : "cannot be opened");
    struct stat own;
    std::string why;
    if (::fstat(source.Get(), &own) != 0 || !S_ISDIR(own.st_mode)) return walk.Fail(here, "cannot be examined");
    if (!LVADIsTrustedObject(own, LVADTrustPlace::Inside, &why) || !LVADIsTrustedFileSystem(source.Get(), &why)) {
      return walk.Fail(here, why);
    }
    if (::mkdirat(targetFolder, name, 0700) != 0)
      return walk.Fail(here, std::string("cannot be made (") + std::strerror(errno) + ")");
    LVADScopedDescriptor target(::openat(targetFolder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Set explicitly because the umask filters the mode given to mkdirat. Unlike files, folders
    // don't take over the source's mode.
    if (!target.Valid() || ::fchmod(target.Get(), 0755) != 0) return walk.Fail(here, "cannot be made");
    if (!CopyFolder(source.Get(), target.Get(), here, depth + 1, walk)) return false;
  }
  return true;
}

// An entry that is already gone counts as removed. After a failure the remaining entries are still
// tried, but the result stays false.
bool RemoveBelow(int parentFd, const char* name, size_t depth) {
  struct stat st;
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
  if (depth >= kVADMaxRemovalDepth) return false;
  bool removedAll = true;
  {
    LVADScopedDescriptor folder(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) return false;
    // Listed first and removed after, so that removing never disturbs the listing.
    std::vector<std::string> names;
    bool overBudget = false;
    // A folder with too many entries is emptied in batches of kVADMaxBundleEntries, listed afresh
    // each time. A failed removal ends the loop, since the same names could otherwise come back
    // forever.
    for (;;) {
      names.clear();
      if (!ListFolder(folder.Get(), kVADMaxBundleEntries, &names, &overBudget) && !overBudget) return false;
      for (const std::string& entry : names)
        removedAll = RemoveBelow(folder.Get(), entry.c_str(), depth + 1) && removedAll;
      if (!overBudget || !removedAll) break;
    }
  }
  return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && removedAll;
}

}  // namespace

// Leaves both descriptors open, and on failure leaves what was already copied in the target.
bool LVADCopyBundleTree(int sourceFd, int targetFd, std::string* reason) {
  CopyWalk walk;
  walk.pReason = reason;
  return CopyFolder(sourceFd, targetFd, "", 0, walk);
}

bool LVADRemoveTree(int parentFd, const char* name) { return RemoveBelow(parentFd, name, 0); }
