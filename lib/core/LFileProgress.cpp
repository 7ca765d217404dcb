// Copying with progress, collecting files, and deleting folder contents with progress.
#include "lib/core/LFileProgress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/core/LFile.h"
#include "lib/core/LFileLock.h"
#include "lib/core/LFileReplace.h"
#include "lib/core/LFileTreeAt.h"

using namespace lfiletree_detail;

namespace {

// Closes its descriptor when the scope ends, so the many early returns below need no close of
// their own. A negative descriptor is held but not closed, which lets the result of a failed open
// be passed straight in and tested with Get. Copying is deleted because two owners would close the
// same number twice.
class ScopedFd {
public:
  explicit ScopedFd(int fd) : nFd(fd) {}
  ~ScopedFd() {
    if (nFd >= 0) close(nFd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return nFd; }

private:
  int nFd;
};

// Reads to the end of the source but measures against the size in st, taken before the copy began.
// A source that grew meanwhile therefore also ends as 2. The caller commits only on 0.
int CopyWithProgress(LProcessInterface& process, int in, const struct stat& st, LFileReplacement& out) {
  std::vector<char> buffer(kLProcessCopyChunk);
  uint64_t total = uint64_t(st.st_size);
  uint64_t done = 0;
  double reported = 0;
  for (;;) {
    if (process.IsToStop()) return 1;
    long long n = LReadAll(in, buffer.data(), buffer.size());
    if (n < 0) return 2;
    if (n == 0) break;
    if (!out.Write(buffer.data(), size_t(n))) return 2;
    done += uint64_t(n);
    // A file whose size is given as 0 can still yield bytes, so the division is guarded.
    double fraction = total != 0 ? double(done) / double(total) : 1.0;
    // Reports come in steps of at least one percent. A 32 MiB source has 1024 chunks of about
    // 0.001 each, so about every 11th chunk reports.
    if (fraction - reported >= 0.01) {
      process.SetProgress(fraction);
      reported = fraction;
    }
  }
  // A source that shrank while it was read is a short read.
  return done == total ? 0 : 2;
}

bool IsFolderPath(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The names are gathered first and the folder closed before anything is copied, so recursion does
// not pile up open descriptors and entries created during the copy are not visited. The
// destination itself is not created here, only the subfolders below it.
int CopyFolder(LProcessInterface& process, const char* source, const char* destination, int depth) {
  if (depth >= LFile::kLFileTreeMaxDepth || !IsFolderPath(source)) return 2;
  std::vector<std::string> names;
  {
    ScopedFd folder(OpenFolder(source));
    if (folder.Get() < 0) return 2;
    ForEachEntry(folder.Get(), [&](const char* name, const struct stat&) {
      names.emplace_back(name);
      return true;
    });
  }
  double share = names.empty() ? 0 : 1.0 / double(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    char from[kLFilePathSize];
    char to[kLFilePathSize];
    LFile::MakeAbsoluteFilePath(from, source, names[i].c_str(), "");
    LFile::MakeAbsoluteFilePath(to, destination, names[i].c_str(), "");
    // With 4 names, the entry at i = 2 gets base 0.5 and span 0.25, so its own progress of 0.5 is
    // shown as 0.625.
    LProcessInterfaceShare nested(process, double(i) * share, share);
    struct stat st {};
    int result = 2;
    // lstat keeps a link to a folder from being entered. If it fails, st stays zeroed and the
    // entry goes to the file copy, which returns 2 when it cannot open it.
    if (lstat(from, &st) == 0 && S_ISDIR(st.st_mode)) {
      // The copy's own destination inside the source is not copied into itself.
      struct stat target {};
      if (stat(destination, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
        continue;
      }
      LFile::CreateFolderTree(to);
      result = CopyFolder(nested, from, to, depth + 1);
    } else if (S_ISLNK(st.st_mode)) {
      result = LFile::CopyFile(from, to) ? 0 : 2;
    } else {
      LProcessCopyFile file{from, to};
      result = Process(nested, file);
    }
    // The first stop or failure ends the whole folder copy; entries copied before it stay in the
    // destination.
    if (result != 0) return result;
  }
  process.SetProgress(1.0);
  return 0;
}

// Compares from the last dot on, lowered, so "A.TAR.GZ" is looked up as ".gz" and ".profile" as
// ".profile". A name without a dot never matches.
bool HasExtensionIn(const char* name, const LStringListRefTemplate<char>& list) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  char lower[kLFilePathSize];
  size_t i = 0;
  for (; dot[i] != 0 && i + 1 < sizeof lower; ++i) {
    lower[i] = char(std::tolower(static_cast<unsigned char>(dot[i])));
  }
  lower[i] = 0;
  for (size_t k = 0; k < list.GetCount(); ++k) {
    if (std::strcmp(list.Get(k), lower) == 0) return true;
  }
  return false;
}

// Walks depth first; the caller keeps ownership of folder, while subfolders are opened and closed
// here. sinceTest is shared by reference across the whole tree, so small folders add up to one
// stop test. Folders at the depth limit are left out without an error, unlike in copying and
// deleting, which return 2 there.
int Collect(LProcessInterface& process, LFileProcessGetFilePathsFromSubFolders& collect, const char* folderPath,
            int folder, int depth, unsigned& sinceTest) {
  if (depth >= LFile::kLFileTreeMaxDepth) return 0;
  int result = 0;
  ForEachEntry(folder, [&](const char* name, const struct stat& st) {
    // Skipping a hidden folder also skips everything below it, whatever the names inside.
    bool hidden = name[0] == '.' || std::strncmp(name, "__MACOSX", 8) == 0;
    if (hidden && !collect.bIncludeHidden) return true;
    char path[kLFilePathSize];
    LFile::_MakeFilePath(path, folderPath, name, "");
    if (S_ISDIR(st.st_mode)) {
      int sub = OpenFolderAt(folder, name);
      // A subfolder that cannot be opened is passed over and leaves the result at 0.
      if (sub >= 0) {
        result = Collect(process, collect, path, sub, depth + 1, sinceTest);
        close(sub);
      }
      return result == 0;
    }
    if (collect.lExtensions.GetCount() == 0 || HasExtensionIn(name, collect.lExtensions)) {
      collect.lResult.Add(path);
      if (++sinceTest >= kLProcessFilesPerStopTest) {
        sinceTest = 0;
        if (process.IsToStop()) {
          result = 1;
          return false;
        }
      }
    }
    return true;
  });
  return result;
}

int ContentsAt(LProcessInterface& process, int folder, long ageSeconds, int depth);

// Empties the subfolder, then removes it. If a file was kept because it is too young, the folder
// is not empty, the removal fails and the result is 2; ContentsAt goes on with the next entry in
// that case.
int TreeAt(LProcessInterface& process, int parent, const char* name, long ageSeconds, int depth) {
  int sub = OpenFolderAt(parent, name);
  if (sub < 0) return 2;
  int result = ContentsAt(process, sub, ageSeconds, depth + 1);
  close(sub);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0) return 2;
  return result;
}

// The names are collected before anything is unlinked, because removing entries while a folder is
// being read may disturb the reading. Entries that could not be removed do not change the result:
// it is 0 unless the work was stopped or the depth limit was reached.
int ContentsAt(LProcessInterface& process, int folder, long ageSeconds, int depth) {
  if (depth >= LFile::kLFileTreeMaxDepth) return 2;
  std::vector<std::string> names;
  ForEachEntry(folder, [&](const char* name, const struct stat&) {
    names.emplace_back(name);
    return true;
  });
  if (names.empty()) return 0;
  // At time 10000 with an age of 3600 the limit is 6400: a file modified at 6400 goes, one
  // modified at 6401 stays. Folders are not tested for age themselves.
  time_t limit = time(nullptr) - ageSeconds;
  double share = 1.0 / double(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (process.IsToStop()) return 1;
    const char* name = names[i].c_str();
    struct stat st {};
    // Links are not followed, so a link is judged by its own time and removed itself, and its
    // target stays.
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        LProcessInterfaceShare nested(process, double(i) * share, share);
        if (TreeAt(nested, folder, name, ageSeconds, depth) == 1) return 1;
      } else if (st.st_mtime <= limit) {
        if (S_ISREG(st.st_mode)) ClearFlagsAt(folder, name);
        unlinkat(folder, name, 0);
      }
    }
    process.SetProgress(double(i + 1) * share);
  }
  return 0;
}

}  // namespace

int Process(LProcessInterface& process, const LProcessCopyFile& copy) {
  if (copy.pSource == nullptr || copy.pDestination == nullptr) return 2;
  char name[kLFilePathSize];
  char shown[kLFilePathSize];
  LFile::_GetFileFromPath(name, copy.pDestination);
  LFile::CompactFilePath(shown, name, 50);
  process.SetStatus("Copy File", 0);
  process.SetStatus(shown, 1);
  process.SetProgress(0);
  char folder[kLFilePathSize];
  LFile::_GetFolderFromPath(folder, copy.pDestination);
  if (folder[0] != 0 && !IsFolderPath(folder)) return 2;

  ScopedFd in(LOpenLocked(copy.pSource, O_RDONLY, 0, LOCK_SH | LOCK_NB, kLProcessCopyLockMs));
  struct stat st {};
  // Asking the open descriptor rather than the path ties the size and type to the very file that
  // is read, even if the path is replaced meanwhile.
  if (in.Get() < 0 || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 2;
  // An existing destination is locked against other writers while its replacement is
  // written; a missing one has nobody to exclude.
  ScopedFd held(LOpenLocked(copy.pDestination, O_RDONLY, 0, LOCK_EX | LOCK_NB, kLProcessCopyLockMs));
  // Only a missing destination may go on without the lock; a lock that was not obtained is a
  // failure.
  if (held.Get() < 0 && errno != ENOENT) return 2;
  LFileReplacement out;
  if (!out.Begin(copy.pDestination)) return 2;
  int result = CopyWithProgress(process, in.Get(), st, out);
  if (result != 0) return result;  // out's destructor drops the partial copy
  // The times are set after the last write, which would change them again, and before Commit,
  // which closes the descriptor. The access time is left alone and the modification time is cut to
  // whole seconds, so 12.75 becomes 12.
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = 0;
  times[1].tv_sec = st.st_mtim.tv_sec;
  times[1].tv_nsec = 0;
  if (futimens(out.GetDescriptor(), times) != 0 || !out.Commit()) return 2;
  process.SetProgress(1.0);
  return 0;
}

int Process(LProcessInterface& process, const LProcessCopyFolder& copy) {
  if (copy.pSource == nullptr || copy.pDestination == nullptr) return 2;
  return CopyFolder(process, copy.pSource, copy.pDestination, 0);
}

// Paths are appended to lResult without emptying it first, and those found before a stop remain
// there.
int Process(LProcessInterface& process, LFileProcessGetFilePathsFromSubFolders& collect) {
  ScopedFd root(OpenFolder(collect.pFolder));
  if (root.Get() < 0) return 2;
  unsigned sinceTest = 0;
  return Collect(process, collect, collect.pFolder, root.Get(), 0, sinceTest);
}

int LFile::DeleteFolderContents(LProcessInterface& process, const char* folder, long ageSeconds) {
  if (folder == nullptr || folder[0] == 0) return 2;
  // "link/" would follow the link whatever O_NOFOLLOW says.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  ScopedFd root(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.Get() < 0) return 2;
  process.SetStatus("Please wait...", 0);
  // Asked here as well because ContentsAt returns 0 for an empty folder without asking.
  if (process.IsToStop()) return 1;
  return ContentsAt(process, root.Get(), ageSeconds, 0);
}

// rmdir needs an empty folder, so a file kept for its age makes this return 2 even though the
// contents pass gave 0.
int LFile::DeleteFolderTree(LProcessInterface& process, const char* folder, long ageSeconds) {
  int result = DeleteFolderContents(process, folder, ageSeconds);
  if (folder == nullptr || folder[0] == 0) return 2;
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (rmdir(path.c_str()) != 0) return 2;
  return result;
}

bool LFileIsRemoteLink(const char* /*path*/) { return false; }
int LFileDownloadRemoteLink(LProcessInterface& /*process*/, const char* /*path*/) { return 0; }
