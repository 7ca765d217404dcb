// Atomic replacement of a file's contents, and the looping read and write.
#include "lib/core/LFileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The largest chunk handed to one read or write: below the kernel's per-call limit.
constexpr size_t kLFileIOChunk = size_t(1) << 30;

// "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x". The temporary file goes into
// this folder because rename cannot cross file systems.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr int kLTemporaryNameAttempts = 64;
// LRemoveOrphanedReplacements recognises leftovers by this length and by letters and digits only,
// so it must change together with RandomSuffix.
constexpr size_t kLTemporarySuffixLength = 6;

std::string RandomSuffix() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kLTemporarySuffixLength];
  if (getentropy(bytes, sizeof bytes) != 0) {
    for (unsigned char& b : bytes) b = (unsigned char)(random() & 0xFF);
  }
  std::string out;
  // The subtraction leaves out the terminating zero, giving 62 characters. As 256 is 4 * 62 + 8,
  // the first 8 come up slightly more often, which does not matter because O_EXCL decides whether
  // a name is free.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return out;
}

bool SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync folders
  close(fd);
  return ok;
}

}  // namespace

// For "/x/a.txt" this removes regular files such as "/x/.a.txt.Q3x9Zb". The temporary file of a
// replacement still being written looks just the same, so call this only when none is under way
// for the path.
void LRemoveOrphanedReplacements(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR* dir = opendir(FolderOf(path).c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kLTemporarySuffixLength || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    bool suffixOk = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      suffixOk = suffixOk && isalnum(static_cast<unsigned char>(name[i]));
    }
    struct stat st {};
    if (suffixOk && fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(dirfd(dir), name.c_str(), 0);
    }
  }
  closedir(dir);
}

// Goes on after partial writes and interruptions until everything is written. On false, part of
// the data may already be in the file.
bool LWriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size < kLFileIOChunk ? size : kLFileIOChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this a write that makes no progress would loop forever; errno is set because the
    // call itself reported no error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

// A result below size means the end of the file was reached. An error gives -1 even when earlier
// reads had already filled part of data.
long long LReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    size_t want = size - done;
    ssize_t n = read(fd, p + done, want < kLFileIOChunk ? want : kLFileIOChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return (long long)done;
}

// Drops any replacement still open, so one object can be used again. The target is not touched
// until Commit, and mode applies only when it does not exist yet.
bool LFileReplacement::Begin(const char* path, mode_t mode) {
  Abort();
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return false;
  }
  sTarget = path;
  struct stat old {};
  bool exists = lstat(path, &old) == 0;
  // Resolving the link makes the rename replace the file it points to and keep the link. A
  // dangling link cannot be resolved, so the link itself is then replaced by a new file.
  if (exists && S_ISLNK(old.st_mode)) {
    char* resolved = realpath(path, nullptr);
    if (resolved != nullptr) {
      sTarget = resolved;
      free(resolved);
    }
    exists = stat(sTarget.c_str(), &old) == 0;
  }
  std::string folder = FolderOf(sTarget);
  size_t slash = sTarget.find_last_of('/');
  std::string name = slash == std::string::npos ? sTarget : sTarget.substr(slash + 1);
  // Created with O_EXCL and the caller's mode, so that the kernel applies the umask; the
  // umask is never changed here, since another thread may be creating files meanwhile.
  int fd = -1;
  for (int attempt = 0; attempt < kLTemporaryNameAttempts && fd < 0; ++attempt) {
    sTemporary = folder + "/." + name + "." + RandomSuffix();
    fd = open(sTemporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exists ? 0600 : mode);
    // Only a name already taken is worth another suffix; other errors would come back on each
    // attempt.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    sTemporary.clear();
    return false;
  }
  nFile = fd;
  if (exists) {
    // The owner is set before the mode, because changing the owner can clear the set-user-ID and
    // set-group-ID bits that fchmod then puts back.
    if (geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
      (void)!fchown(fd, old.st_uid, old.st_gid);
    }
    fchmod(fd, old.st_mode & 07777);
  }
  return true;
}

bool LFileReplacement::Write(const void* data, size_t size) {
  if (nFile < 0) {
    errno = EBADF;
    return false;
  }
  return LWriteAll(nFile, data, size);
}

bool LFileReplacement::Commit() {
  if (nFile < 0) {
    errno = EBADF;
    return false;
  }
  // The data is flushed before the rename, so that a crash does not leave the target's name on a
  // file with incomplete contents. The first failure's errno is saved, since the later close and
  // unlink may overwrite it.
  bool ok = fsync(nFile) == 0;
  int saved = errno;
  if (close(nFile) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // Cleared even when close failed, so that Abort does not close the number a second time.
  nFile = -1;
  if (ok && rename(sTemporary.c_str(), sTarget.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(sTemporary.c_str());
    sTemporary.clear();
    errno = saved;
    return false;
  }
  // The temporary name no longer exists after the rename, and clearing it leaves a later Abort
  // nothing to unlink. The folder sync helps the rename survive a crash, but its failure does not
  // change the result, as the target is already replaced.
  sTemporary.clear();
  SyncFolder(FolderOf(sTarget));
  return true;
}

// Does nothing after a Commit or an earlier Abort, since both leave the descriptor at -1 and the
// temporary name empty.
void LFileReplacement::Abort() {
  if (nFile >= 0) {
    close(nFile);
    nFile = -1;
  }
  if (!sTemporary.empty()) {
    unlink(sTemporary.c_str());
    sTemporary.clear();
  }
}
