// LFile's folder-tree operations: create, copy, change mode, delete, measure, age out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <ctime>

#include "lib/core/LFile.h"
#include "lib/core/LFileTreeAt.h"

using namespace lfiletree_detail;

namespace {

// Owns one folder descriptor and closes it when the scope ends, so each early return in the
// functions below releases it. A negative number is a legal value meaning that the open failed:
// callers test Get() < 0 after construction, and the destructor then has nothing to close.
class ScopedFolder {
public:
  explicit ScopedFolder(int fd) : nFd(fd) {}
  ~ScopedFolder() {
    if (nFd >= 0) close(nFd);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor that
  // another thread has opened meanwhile.
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;
  int Get() const { return nFd; }

private:
  int nFd;
};

// The folder of path (open) and the last component of path.
int OpenParent(const char* path, char* name) {
  char folder[kLFilePathSize];
  LFile::_GetFolderFromPath(folder, path);
  LFile::_GetFileFromPath(name, path);
  // With no last component there is no entry to create in the folder, so a path of that kind is
  // refused before anything is opened.
  if (name[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  // An empty folder part means that the path is a bare name, which belongs to the current folder.
  return open(folder[0] != 0 ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The path without trailing '/': "link/" would make the kernel follow the link whatever
// O_NOFOLLOW says, and the walk would empty the link's target.
std::string WithoutTrailingSlash(const char* path) {
  // Null becomes an empty string, which OpenTreeRoot refuses with ENOENT. The size test in the
  // loop keeps the root folder intact: "link//" becomes "link", but "//" stops at "/".
  std::string s = path != nullptr ? path : "";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Opens path as a folder, refusing a link in its last component.
int OpenTreeRoot(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // O_NOFOLLOW guards the last component alone; links earlier in the path are still followed.
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Splits the time for nanosleep: 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts
// the sleep, the kernel stores the remainder in left, so the loop sleeps just the rest and does
// not start over.
void SleepMs(unsigned ms) {
  timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// Widens what lies below folder, not folder itself, which the caller has to do. The call stands
// before "&& all" in each step so that it still runs after an earlier failure; swapped round, the
// first failure would stop the changes. A link is passed over without counting as a failure.
bool ChmodContentsAt(int folder, int depth) {
  if (depth >= LFile::kLFileTreeMaxDepth) return false;
  bool all = true;
  ForEachEntry(folder, [&](const char* name, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode)) {
      int sub = OpenFolderAt(folder, name);
      if (sub < 0) {
        all = false;
        return true;
      }
      // The mode is widened before the descent, because looking up entries through sub needs
      // search permission on that folder.
      all = fchmod(sub, 0777) == 0 && all;
      all = ChmodContentsAt(sub, depth + 1) && all;
      close(sub);
    } else {
      all = fchmodat(folder, name, 0777, AT_SYMLINK_NOFOLLOW) == 0 && all;
    }
    return true;
  });
  return all;
}

// Adds up file lengths, not disk blocks. Links and special files add nothing, and neither does a
// sub-folder that cannot be opened or lies at the depth limit, so the sum can be lower than the
// real size without any sign of it.
uint64_t SizeAt(int folder, bool recursive, int depth) {
  if (depth >= LFile::kLFileTreeMaxDepth) return 0;
  uint64_t total = 0;
  ForEachEntry(folder, [&](const char* name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
      total += uint64_t(st.st_size);
    } else if (recursive && S_ISDIR(st.st_mode)) {
      int sub = OpenFolderAt(folder, name);
      if (sub >= 0) {
        total += SizeAt(sub, recursive, depth + 1);
        close(sub);
      }
    }
    return true;
  });
  return total;
}

// The result of DeleteContentsAt is not needed: if anything is left inside, rmdir refuses the
// folder and that becomes the answer.
bool DeleteTree(const char* given, bool clearFlags) {
  std::string path = WithoutTrailingSlash(given);
  ScopedFolder root(OpenTreeRoot(path));
  if (root.Get() < 0) return false;
  DeleteContentsAt(root.Get(), 0, clearFlags);
  return rmdir(path.c_str()) == 0;
}

}  // namespace

// Recurses towards the root until it meets a parent that exists, then makes the folders on the way
// back. With only "a" present, "a/b/c" first makes "a/b", then "c". The inner result is ignored
// because mkdir fails by itself when the parent is still absent. An existing folder also gives
// false.
bool LFile::CreateFolderTree(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  char parent[kLFilePathSize];
  _GetFolderFromPath(parent, path);
  struct stat st {};
  // The comparison with path ends the recursion where the folder part is the path itself.
  if (parent[0] != 0 && std::strcmp(parent, path) != 0 && stat(parent, &st) != 0) {
    CreateFolderTree(parent);
  }
  return mkdir(path, 0777) == 0;
}

// The destination's parent must exist already. It is held open so that the temporary file and the
// final rename happen in the same folder. A source that is a link is copied as a link.
bool LFile::CopyFile(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;
  char name[kLFilePathSize];
  ScopedFolder parent(OpenParent(destination, name));
  if (parent.Get() < 0) return false;
  return CopyEntryAt(AT_FDCWD, source, parent.Get(), name);
}

bool LFile::CopyFolderFiles(const char* source, const char* destination) {
  // The source is opened first, so a missing source does not leave a new, empty destination
  // behind.
  ScopedFolder in(OpenFolder(source));
  if (in.Get() < 0) return false;
  struct stat st {};
  if (destination == nullptr || destination[0] == 0) return false;
  if (stat(destination, &st) != 0) CreateFolderTree(destination);
  ScopedFolder out(OpenFolder(destination));
  if (out.Get() < 0 || fstat(out.Get(), &st) != 0) return false;
  // Device and inode of the destination go along so that the walk can recognise and skip it when
  // it lies inside the source.
  return CopyContentsAt(in.Get(), out.Get(), 0, st.st_dev, st.st_ino);
}

bool LFile::SetFolderSecurityAllAccess(const char* given) {
  std::string path = WithoutTrailingSlash(given);
  if (path.empty()) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // A path that names a file is accepted too and changed directly, with no walk.
  if (!S_ISDIR(st.st_mode)) return fchmodat(AT_FDCWD, path.c_str(), 0777, AT_SYMLINK_NOFOLLOW) == 0;
  ScopedFolder root(OpenTreeRoot(path));
  if (root.Get() < 0) return false;
  // Kept apart from the walk's result, so the contents are still changed when the root itself
  // refuses.
  bool ok = fchmod(root.Get(), 0777) == 0;
  return ChmodContentsAt(root.Get(), 0) && ok;
}

bool LFile::DeleteFolderTree(const char* path) { return DeleteTree(path, false); }
// Differs from the plain form in clearing immutable and append-only flags on the contents before
// deleting them.
bool LFile::DeleteFolderTreeAlways(const char* path) { return DeleteTree(path, true); }

// Empties the folder once, then repeats only the final rmdir, and only while it reports EBUSY.
// Waits double from about 1/128 of the timeout: for 100 ms they are 1, 2, 4, 8, 16 and 32, 63 in
// all, and the next, 64, no longer fits the 37 left. A timeout of 0 gives step 0 and no retry.
bool LFile::DeleteFolderTree(const char* given, unsigned timeoutMs) {
  std::string path = WithoutTrailingSlash(given);
  ScopedFolder root(OpenTreeRoot(path));
  if (root.Get() < 0) return false;
  DeleteContentsAt(root.Get(), 0, false);
  if (rmdir(path.c_str()) == 0) return true;
  unsigned step = (timeoutMs + 127) / 128;
  unsigned budget = timeoutMs;
  while (errno == EBUSY && step < budget) {
    budget -= step;
    SleepMs(step);
    if (rmdir(path.c_str()) == 0) return true;
    step *= 2;
  }
  return false;
}

// Does not descend: files and links directly inside go, sub-folders stay, and one of those makes
// the closing rmdir fail. The files are gone by then even though the result is false.
bool LFile::DeleteFolderAndFiles(const char* given) {
  std::string path = WithoutTrailingSlash(given);
  ScopedFolder root(OpenTreeRoot(path));
  if (root.Get() < 0) return false;
  ForEachEntry(root.Get(), [&](const char* name, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) unlinkat(root.Get(), name, 0);
    return true;
  });
  return rmdir(path.c_str()) == 0;
}

void LFile::DeleteOldFiles(const char* folder, const char* pattern, int days) {
  // Zero or less would put the limit at the present or in the future, and files made just now
  // would count as old.
  if (days <= 0) return;
  time_t limit = time(nullptr) - time_t(days) * 86400;
  FolderIterator it(folder, pattern);
  for (; it.IsValid(); it.Next()) {
    struct statx sx {};
    if (statx(it.GetFolderDescriptor(), it.GetFileName(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
      continue;
    }
    // Without a birth time every file would look ancient: age by modification instead.
    time_t born = (sx.stx_mask & STATX_BTIME) != 0 ? time_t(sx.stx_btime.tv_sec) : time_t(sx.stx_mtime.tv_sec);
    // Without AT_REMOVEDIR unlinkat refuses folders, so a folder whose name matches the pattern
    // stays.
    if (born < limit) unlinkat(it.GetFolderDescriptor(), it.GetFileName(), 0);
  }
}

// An empty folder and one that cannot be opened both give 0.
uint64_t LFile::GetFolderSizeBytes(const char* path, bool recursive) {
  ScopedFolder root(OpenTreeRoot(WithoutTrailingSlash(path)));
  if (root.Get() < 0) return 0;
  return SizeAt(root.Get(), recursive, 0);
}
