// The process-wide cache of profile files: refresh, change and write under the file locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/LFile.h"
#include "lib/core/LFileLock.h"
#include "lib/core/LFileReplace.h"
#include "lib/settings/LProfile.h"
#include "lib/settings/LProfileContents.h"

namespace {

// What identifies one state of the file on disk: a change by anyone moves at least one of
// these (a rename brings a new inode, a write a new modification time or size).
struct DiskState {
  bool bExists = false;
  dev_t nDev = 0;
  ino_t nIno = 0;
  off_t nSize = 0;
  time_t nMtimeSec = 0;
  long nMtimeNsec = 0;

  static DiskState Of(const struct stat& st) {
    return DiskState{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  bool operator==(const DiskState&) const = default;
};

struct CachedFile {
  std::string sPath;
  uint64_t nLastUseMs = 0;
  DiskState seen;
  bool bEverRead = false;
  LProfileContents contents;
  std::vector<LProfileChange> lPending;
};

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

std::atomic<LProfileClock> gProfileClock{nullptr};

uint64_t NowMs() {
  LProfileClock clock = gProfileClock.load();
  return clock != nullptr ? clock() : MonotonicMs();
}

// REQUIRES for everything below: mtxProfiles held.
std::mutex mtxProfiles;
std::vector<std::unique_ptr<CachedFile>>& Files() {
  static auto* files = new std::vector<std::unique_ptr<CachedFile>>();
  return *files;
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

bool IsValidText(const char* text) {
  return text != nullptr && std::strlen(text) <= kLProfileMaxTextLength && !HasLineBreak(text);
}

bool IsValidSection(const char* section) { return IsValidText(section) && std::strchr(section, ']') == nullptr; }

bool IsValidKey(const char* key) { return IsValidText(key) && key[0] != '[' && std::strchr(key, '=') == nullptr; }

bool IsValidPath(const char* path) {
  return path != nullptr && path[0] != 0 && std::strlen(path) <= kLFilePathMaxLength;
}

void RegisterExitFlushOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(LProfileFreeAll); });
}

CachedFile* FindLocked(const char* path) {
  for (auto& file : Files()) {
    if (file->sPath == path) return file.get();
  }
  return nullptr;
}

CachedFile* FindOrAddLocked(const char* path) {
  CachedFile* file = FindLocked(path);
  if (file == nullptr) {
    RegisterExitFlushOnce();
    auto fresh = std::make_unique<CachedFile>();
    fresh->sPath = path;
    file = fresh.get();
    Files().insert(Files().begin(), std::move(fresh));
  }
  file->nLastUseMs = NowMs();
  return file;
}

// The file's contents as read from fd, with this process's pending changes on top.
bool ReadFromLocked(CachedFile& file, int fd, const DiskState& state) {
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  std::string text(size_t(state.nSize > 0 ? state.nSize : 0), '\0');
  long long n = LReadAll(fd, text.data(), text.size());
  if (n < 0) return false;
  file.contents.Parse(text.data(), size_t(n));
  for (const LProfileChange& change : file.lPending) file.contents.Apply(change);
  file.seen = state;
  file.bEverRead = true;
  return true;
}

void ForgetDiskLocked(CachedFile& file) {
  file.contents.Parse("", 0);
  for (const LProfileChange& change : file.lPending) file.contents.Apply(change);
  file.seen = DiskState{};
}

// Re-reads the file when it is not the one last seen. A reader that cannot get the shared lock
// works from its cache.
void RefreshLocked(CachedFile& file) {
  struct stat st {};
  if (stat(file.sPath.c_str(), &st) != 0) {
    // Deleted from outside: its keys are gone, only our pending changes remain.
    if (file.seen.bExists || !file.bEverRead) ForgetDiskLocked(file);
    file.bEverRead = true;
    return;
  }
  if (file.bEverRead && DiskState::Of(st) == file.seen) return;
  int fd = LOpenLocked(file.sPath.c_str(), O_RDONLY, 0, LOCK_SH | LOCK_NB, kLProfileReadLockMs);
  if (fd < 0) return;
  if (fstat(fd, &st) == 0) ReadFromLocked(file, fd, DiskState::Of(st));
  close(fd);
}

// Re-reads (when changed), applies the pending changes and replaces the file, all under the
// file's exclusive lock. False leaves the changes pending.
bool WriteLocked(CachedFile& file) {
  int fd = LOpenLocked(file.sPath.c_str(), O_RDWR | O_CREAT, 0666, LOCK_EX | LOCK_NB, kLProfileWriteLockMs);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok && !(file.bEverRead && DiskState::Of(st) == file.seen)) {
    ok = ReadFromLocked(file, fd, DiskState::Of(st));
  }
  if (ok) {
    LFileReplacement replacement;
    std::string text = file.contents.Serialize();
    struct stat written {};
    ok = replacement.Begin(file.sPath.c_str()) && replacement.Write(text.data(), text.size()) &&
         fstat(replacement.GetDescriptor(), &written) == 0 && replacement.Commit();
    if (ok) {
      // The new file's state was taken before the rename, while only we could reach it.
      file.seen = DiskState::Of(written);
      file.bEverRead = true;
      file.lPending.clear();
    }
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// Keeps one pending change per key (and none inside a section removed after them).
void AddPendingLocked(CachedFile& file, LProfileChange change) {
  auto& pending = file.lPending;
  for (size_t i = pending.size(); i-- > 0;) {
    const LProfileChange& old = pending[i];
    bool sameSection = LProfileNamesEqual(old.sSection, change.sSection);
    bool superseded =
        sameSection && (change.eKind == LProfileChange::kRemoveSection ||
                        (old.eKind != LProfileChange::kRemoveSection && LProfileNamesEqual(old.sKey, change.sKey)));
    if (superseded) pending.erase(pending.begin() + long(i));
  }
  file.contents.Apply(change);
  pending.push_back(std::move(change));
}

}  // namespace

bool LProfileSetString(const char* path, const char* section, const char* key, const char* value) {
  if (!IsValidPath(path) || !IsValidSection(section)) return false;
  if (key != nullptr && !IsValidKey(key)) return false;
  if (value != nullptr && !IsValidText(value)) return false;
  std::lock_guard<std::mutex> lock(mtxProfiles);
  CachedFile& file = *FindOrAddLocked(path);
  if (key == nullptr) {
    // Nothing is written now, so the cache must show the file as it is before the removal.
    RefreshLocked(file);
    AddPendingLocked(file, LProfileChange{LProfileChange::kRemoveSection, section, "", ""});
    return true;
  }
  if (value == nullptr) {
    AddPendingLocked(file, LProfileChange{LProfileChange::kRemoveKey, section, key, ""});
  } else {
    AddPendingLocked(file, LProfileChange{LProfileChange::kSet, section, key, value});
  }
  return WriteLocked(file);
}

bool LProfileGetString(const char* path, const char* section, const char* key, const char* fallback, char* out) {
  if (out == nullptr) return false;
  out[0] = 0;
  if (!IsValidPath(path) || section == nullptr || key == nullptr) {
    if (fallback != nullptr) std::snprintf(out, kLFilePathSize, "%s", fallback);
    return false;
  }
  std::lock_guard<std::mutex> lock(mtxProfiles);
  CachedFile& file = *FindOrAddLocked(path);
  RefreshLocked(file);
  const std::string* value = file.contents.Find(section, key);
  const char* text = value != nullptr ? value->c_str() : (fallback != nullptr ? fallback : "");
  std::snprintf(out, kLFilePathSize, "%s", text);
  return true;
}

bool LProfileFlushFile(const char* path) {
  if (!IsValidPath(path)) return false;
  std::lock_guard<std::mutex> lock(mtxProfiles);
  CachedFile* file = FindLocked(path);
  if (file == nullptr || file->lPending.empty()) return true;
  return WriteLocked(*file);
}

bool LProfileFlush() {
  std::lock_guard<std::mutex> lock(mtxProfiles);
  uint64_t now = NowMs();
  bool allWritten = true;
  auto& files = Files();
  for (size_t i = files.size(); i-- > 0;) {
    CachedFile& file = *files[i];
    bool unused = now - file.nLastUseMs > kLProfileUnusedDropMs;
    if (!file.lPending.empty() && !WriteLocked(file)) {
      // Kept, however long unused, until its changes are on disk.
      allWritten = false;
      continue;
    }
    if (unused) files.erase(files.begin() + long(i));
  }
  return allWritten;
}

void LProfileFreeAll() {
  std::lock_guard<std::mutex> lock(mtxProfiles);
  for (auto& file : Files()) {
    if (!file->lPending.empty()) WriteLocked(*file);
  }
  Files().clear();
}

void LProfileSetClock(LProfileClock clock) { gProfileClock.store(clock); }

unsigned LProfileGetCachedFileCount() {
  std::lock_guard<std::mutex> lock(mtxProfiles);
  return unsigned(Files().size());
}
