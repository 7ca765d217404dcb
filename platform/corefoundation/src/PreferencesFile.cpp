// The preferences store's files: location, bounded reads, locked atomic replacement.
#include "PreferencesFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pelkin::cf {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.device = st.st_dev;
  v.inode = st.st_ino;
  v.size = st.st_size;
  v.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return v;
}

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// Creates every missing folder of path (0700); true when path is a folder afterwards.
bool MakeFolders(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), kFolderMode) == 0 || errno == EEXIST;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool ReadDescriptor(int fd, size_t max_bytes, std::vector<uint8_t>& bytes, FileVersion& version) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  if (st.st_size < 0 || uint64_t(st.st_size) > max_bytes) return false;
  bytes.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrank under us; what is there is what we have
    done += size_t(n);
  }
  bytes.resize(done);
  version = VersionOf(st);
  return true;
}

void SleepMs(unsigned ms) {
  struct timespec ts {
    time_t(ms / 1000), long(ms % 1000) * 1000000L
  };
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Removes the temporary files ".NAME.XXXXXX" (six letters or digits) that writers killed
// before their rename left beside the file at path. REQUIRES: the file's writer lock held, so
// that no live writer's temporary file can be among them.
void RemoveOrphanedTemporaries(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool suffix_ok = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      suffix_ok = suffix_ok && isalnum(static_cast<unsigned char>(name[i]));
    struct stat st {};
    if (suffix_ok && fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(dirfd(dir), name.c_str(), 0);
    }
  }
  closedir(dir);
}

}  // namespace

std::string PreferencesFolder() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.config";
}

bool ReadPreferencesFile(const std::string& path, size_t max_bytes, std::vector<uint8_t>& bytes, FileVersion& version) {
  bytes.clear();
  version = FileVersion{};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  bool ok = ReadDescriptor(fd, max_bytes, bytes, version);
  close(fd);
  return ok;
}

FileVersion CurrentPreferencesFileVersion(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FileVersion{};
  return VersionOf(st);
}

LockedPreferencesFile::~LockedPreferencesFile() {
  if (fd_ >= 0) close(fd_);
}

bool LockedPreferencesFile::Lock(const std::string& path, unsigned timeout_ms) {
  if (fd_ >= 0) return false;
  if (!MakeFolders(FolderOf(path))) return false;
  // Writers meet on a lock file that is never replaced nor removed. Locking the preferences
  // file itself would let a writer that just renamed a new version over it lock that version
  // again before a waiter, still holding the old one, notices; the waiter would starve.
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::string lock_path = FolderOf(path) + "/." + name + ".lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // Short pauses: a write takes milliseconds, so long waits would make every contended
  // synchronise slow.
  unsigned waited = 0;
  unsigned pause = 1;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= timeout_ms) {
      close(fd);
      return false;
    }
    SleepMs(pause);
    waited += pause;
    pause = pause < 4 ? pause * 2 : 4;
  }
  // A link or another file type where the preferences file should be is not written through.
  struct stat target {};
  if (lstat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    close(fd);
    return false;
  }
  RemoveOrphanedTemporaries(path);
  fd_ = fd;
  path_ = path;
  return true;
}

bool LockedPreferencesFile::Read(size_t max_bytes, std::vector<uint8_t>& bytes) {
  FileVersion ignored;
  return fd_ >= 0 && ReadPreferencesFile(path_, max_bytes, bytes, ignored);
}

bool LockedPreferencesFile::Replace(const std::vector<uint8_t>& bytes, FileVersion& version) {
  if (fd_ < 0) return false;
  std::string folder = FolderOf(path_);
  std::string name = path_.substr(path_.find_last_of('/') + 1);
  std::string temporary = folder + "/." + name + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, kFileMode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  struct stat st {};
  ok = ok && fstat(fd, &st) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), path_.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  version = VersionOf(st);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace pelkin::cf
