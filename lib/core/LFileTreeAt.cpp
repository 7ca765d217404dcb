// Descriptor-relative tree walking, copying and deleting.
#include "lib/core/LFileTreeAt.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/core/LFile.h"
#include "lib/core/LFileAttributes.h"
#include "lib/core/LFileFlags.h"
#include "lib/core/LFileKernelCopy.h"
#include "lib/core/LFileReplace.h"

namespace lfiletree_detail {
namespace {

// 1048576 bytes, used both as the step of the kernel copy and as the size of the buffer in the
// plain loop.
constexpr size_t kCopyChunk = size_t(1) << 20;
// Extended attributes larger than this are not copied in one piece by the kernel anyway.
constexpr size_t kMaxXattrListBytes = 64 * 1024;
constexpr size_t kMaxXattrValueBytes = 64 * 1024;
// Bounds the search for a free temporary name. Only EEXIST leads to another try; other errors end
// the copy at once.
constexpr int kTemporaryNameAttempts = 64;

// Only Unsupported leads on to the plain loop; a real failure in the kernel copy is final. In the
// loop a count of 0 is the end of the file and a negative one an error.
bool CopyData(int in, int out) {
  // The kernel's copy is refused across some file systems, so plain reads and writes remain.
  switch (LFileCopyInKernel(in, out, kCopyChunk)) {
    case LFileKernelCopyResult::Done:
      return true;
    case LFileKernelCopyResult::Failed:
      return false;
    case LFileKernelCopyResult::Unsupported:
      break;
  }
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    long long n = LReadAll(in, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!LWriteAll(out, buffer.data(), size_t(n))) return false;
  }
}

// Copies the extended attributes the destination accepts. Attributes of namespaces that only
// the kernel or an administrator may set (security., trusted., system.) are tried and passed
// over when refused; a user attribute that cannot be set fails the copy.
bool CopyXattrs(int in, int out) {
  std::vector<char> names(kMaxXattrListBytes);
  ssize_t length = LFileListAttributes(in, names.data(), names.size());
  if (length < 0) return errno == ENOTSUP;  // a file system without attributes has none to copy
  std::vector<char> value(kMaxXattrValueBytes);
  // The list holds names packed one after another, each ended by a zero byte. For "user.a" and
  // "user.bc" the length is 15 and at takes the values 0, 7 and 15.
  for (ssize_t at = 0; at < length;) {
    const char* name = names.data() + at;
    at += ssize_t(std::strlen(name)) + 1;
    ssize_t n = LFileGetAttribute(in, name, value.data(), value.size());
    // An attribute that cannot be read, for instance because it was removed after the listing, is
    // passed over and does not fail the copy.
    if (n < 0) continue;
    if (!LFileSetAttribute(out, name, value.data(), size_t(n)) && std::strncmp(name, "user.", 5) == 0) {
      return false;
    }
  }
  return true;
}

// Builds the new link under a temporary name and renames it over dstName, because symlinkat
// refuses a name that exists. Until the rename, whatever stood at dstName stays in place.
bool CopyLinkAt(int srcFolder, const char* srcName, const struct stat& st, int dstFolder, const char* dstName) {
  // Some file systems report a length of 0 for links, hence the floor of 4096. A reported length
  // of 5000 gives 5001 bytes. The extra byte is for the terminator, which readlinkat does not
  // write.
  std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 0) + 1 > 4096 ? size_t(st.st_size) + 1 : 4096);
  ssize_t n = readlinkat(srcFolder, srcName, target.data(), target.size() - 1);
  if (n < 0) return false;
  target[size_t(n)] = 0;
  char temporary[NAME_MAX + 1];
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    MakeTemporaryName(temporary, sizeof temporary, dstName);
    if (symlinkat(target.data(), dstFolder, temporary) == 0) break;
    if (errno != EEXIST) return false;
    // An empty name marks a failed try. If the last try fails as well, the test after the loop
    // sees it and gives up.
    temporary[0] = 0;
  }
  if (temporary[0] == 0) return false;
  // Changing the owner normally takes root's rights. A refusal is ignored on purpose: the link is
  // still a valid copy.
  if (geteuid() == 0) (void)!fchownat(dstFolder, temporary, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(dstFolder, temporary, times, AT_SYMLINK_NOFOLLOW);
  if (renameat(dstFolder, temporary, dstFolder, dstName) != 0) {
    // unlinkat may overwrite errno, and the caller should see why the rename failed.
    int saved = errno;
    unlinkat(dstFolder, temporary, 0);
    errno = saved;
    return false;
  }
  return true;
}

// Fills a temporary file completely, then renames it over dstName, so a reader sees either the old
// entry or the finished copy. Whatever fails on the way, the temporary file is removed and errno
// tells the first cause.
bool CopyRegularAt(int srcFolder, const char* srcName, int dstFolder, const char* dstName) {
  // The entry may have changed since the caller looked at it. O_NOFOLLOW refuses a link, and
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  int in = openat(srcFolder, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  // Checked again on the open descriptor, so that type, mode, owner and times belong to the very
  // file being read.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    errno = EINVAL;
    return false;
  }
  char temporary[NAME_MAX + 1];
  int out = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && out < 0; ++attempt) {
    MakeTemporaryName(temporary, sizeof temporary, dstName);
    // O_EXCL ensures that the file is new. Mode 0600 keeps other users out until the copy is
    // complete and gets its real mode.
    out = openat(dstFolder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int saved = errno;
    close(in);
    errno = saved;
    return false;
  }
  bool ok = CopyData(in, out) && CopyXattrs(in, out);
  if (ok && geteuid() == 0) (void)!fchown(out, st.st_uid, st.st_gid);
  // After the owner: a change of owner clears the set-id bits.
  ok = ok && fchmod(out, st.st_mode & 07777) == 0;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the data, since each write moves the modification time.
  ok = ok && futimens(out, times) == 0;
  // Has to precede the rename: otherwise a crash could leave dstName pointing at data that never
  // reached the disk.
  ok = ok && fsync(out) == 0;
  int saved = errno;
  // Closing can still report a write error. It counts only if nothing failed earlier, so that the
  // first errno is kept.
  if (close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  close(in);
  if (ok && renameat(dstFolder, temporary, dstFolder, dstName) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlinkat(dstFolder, temporary, 0);
    errno = saved;
  }
  return ok;
}

}  // namespace

// Makes a name such as ".d.bin.k3x9ab". It does not look whether the name is free; callers find
// out by creating the entry exclusively and ask again on EEXIST. The name part is cut to size - 10
// characters: with 256 bytes that is 246, plus two dots and six random characters, 254 in all
// before the terminator.
void MakeTemporaryName(char* out, size_t size, const char* name) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (getentropy(bytes, sizeof bytes) != 0) {
    for (unsigned char& b : bytes) b = (unsigned char)(random() & 0xFF);
  }
  char suffix[7];
  // sizeof counts the terminating zero, so the divisor is 36: byte 40 gives index 4, the letter
  // "e".
  for (int i = 0; i < 6; ++i) suffix[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  suffix[6] = 0;
  // Shortened so that the name stays within NAME_MAX.
  std::snprintf(out, size, ".%.*s.%s", int(size > 10 ? size - 10 : 0), name, suffix);
}

// Callers have seen a folder under this name, but it may have been swapped since. The flags make
// the kernel check again at the moment of opening.
int OpenFolderAt(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int OpenFolder(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = ENOENT;
    return -1;
  }
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool ForEachEntry(int folder, const std::function<bool(const char*, const struct stat&)>& visit) {
  // closedir also closes the descriptor it was given, so the walk uses a duplicate and the
  // caller's folder stays open.
  int own = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return false;
  }
  // A duplicate shares its read position with the original, so a folder that was read before would
  // otherwise continue from where that reading ended.
  rewinddir(dir);
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    // An entry that vanished between the listing and this call is skipped and is no failure.
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!visit(name, st)) break;
  }
  closedir(dir);
  return true;
}

bool CopyEntryAt(int srcFolder, const char* srcName, int dstFolder, const char* dstName) {
  struct stat st {};
  if (fstatat(srcFolder, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) return CopyLinkAt(srcFolder, srcName, st, dstFolder, dstName);
  if (S_ISREG(st.st_mode)) return CopyRegularAt(srcFolder, srcName, dstFolder, dstName);
  // Folders end up here too, so CopyFile on a folder is false with EINVAL.
  errno = EINVAL;
  return false;
}

// Goes on after a failed entry and reports it at the end, so one unreadable file does not keep the
// others from being copied. The depth limit also bounds the descriptors held open, since each
// level keeps its own.
bool CopyContentsAt(int srcFolder, int dstFolder, int depth, dev_t skipDev, ino_t skipIno) {
  if (depth >= LFile::kLFileTreeMaxDepth) {
    errno = ELOOP;
    return false;
  }
  bool all = true;
  bool read = ForEachEntry(srcFolder, [&](const char* name, const struct stat& st) {
    // Both numbers are compared because inode numbers repeat between file systems. The same pair
    // is handed down, so the destination is recognised at whatever depth it lies.
    if (st.st_dev == skipDev && st.st_ino == skipIno) return true;
    if (!S_ISDIR(st.st_mode)) {
      all = CopyEntryAt(srcFolder, name, dstFolder, name) && all;
      return true;
    }
    // An existing folder is merged into. New ones start as 0700, because a source mode without
    // write permission, such as 0500, would block creating the entries inside. If something other
    // than a folder has the name, opening it below fails.
    if (mkdirat(dstFolder, name, 0700) != 0 && errno != EEXIST) {
      all = false;
      return true;
    }
    int in = OpenFolderAt(srcFolder, name);
    int out = OpenFolderAt(dstFolder, name);
    if (in < 0 || out < 0) {
      all = false;
    } else {
      all = CopyContentsAt(in, out, depth + 1, skipDev, skipIno) && all;
      if (geteuid() == 0) (void)!fchown(out, st.st_uid, st.st_gid);
      // Mode and times come after the contents: the mode may forbid writing, and each new entry
      // changes the folder's modification time.
      fchmod(out, st.st_mode & 07777);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(out, times);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return true;
  });
  return read && all;
}

// Errors are not reported here; a flag that could not be cleared shows up when the deletion that
// follows fails.
void ClearFlagsAt(int folder, const char* name) {
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  LFileClearProtectionFlags(fd);
  close(fd);
}

// Works from the bottom up, since a folder has to be empty before it can be removed. Failures do
// not stop the walk, so as much as possible goes. What lies at the depth limit stays, and with it
// the chain of folders above.
bool DeleteContentsAt(int folder, int depth, bool clearFlags) {
  if (depth >= LFile::kLFileTreeMaxDepth) {
    errno = ELOOP;
    return false;
  }
  bool all = true;
  bool read = ForEachEntry(folder, [&](const char* name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      int sub = OpenFolderAt(folder, name);
      if (sub >= 0) {
        // Done before the descent: an immutable or append-only folder does not let its entries be
        // removed.
        if (clearFlags) ClearFlagsAt(folder, name);
        all = DeleteContentsAt(sub, depth + 1, clearFlags) && all;
        close(sub);
      }
      // Tried even when the folder could not be opened, because an empty one can be removed
      // without permission to read it.
      all = unlinkat(folder, name, AT_REMOVEDIR) == 0 && all;
    } else {
      if (clearFlags && S_ISREG(st.st_mode)) ClearFlagsAt(folder, name);
      all = unlinkat(folder, name, 0) == 0 && all;
    }
    return true;
  });
  return read && all;
}

}  // namespace lfiletree_detail
