// Locked load-change-replace of an XML settings file.
#include "lib/settings/LSettingsXMLFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/core/LFileReplace.h"
#include "lib/core/LFileText.h"
#include "lib/core/LProcessInterface.h"
#include "lib/settings/LSettings.h"

LSettingsXMLFileChange::~LSettingsXMLFileChange() {
  if (nFile >= 0) close(nFile);
}

namespace {

// Parses the regular file open at fd into document (a broken file gives what could be read
// of it). False for anything but a regular file within the size bound, or a read error.
bool LoadDescriptor(int fd, LXMLDocument& document) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      uint64_t(st.st_size) > kLSettingXMLFileMaxBytes) {
    return false;
  }
  std::vector<unsigned char> bytes(size_t(st.st_size));
  long long got = bytes.empty() ? 0 : LReadAll(fd, bytes.data(), bytes.size());
  if (got < 0) return false;
  LStringLongTemplate<char> text;
  LDecodeTextAutoChar(bytes.data(), uint64_t(got), text);
  LProcessInterfaceVoid never;
  document.Parse(text.GetString(), size_t(text.GetLength()), nullptr, never);
  return true;
}

// Polls for the exclusive lock with short pauses: writes take a few milliseconds, so waiting
// long between attempts would make every contended write slow.
bool LockWithin(int fd, unsigned timeoutMs) {
  unsigned waited = 0;
  unsigned pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= timeoutMs) return false;
    struct timespec ts {
      0, long(pause) * 1000000L
    };
    nanosleep(&ts, nullptr);
    waited += pause;
    pause = pause < 4 ? pause * 2 : 4;
  }
}

}  // namespace

bool LSettingsLoadXMLFile(const char* path, LXMLDocument& document) {
  // No lock: the file is only ever replaced whole by rename, so any version opened is
  // complete. Opened without blocking, so that a FIFO in its place cannot hold the reader.
  if (path == nullptr || path[0] == 0) return false;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = LoadDescriptor(fd, document);
  close(fd);
  return ok;
}

std::string LSettingsLockFilePath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return folder + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".lock";
}

bool LSettingsXMLFileChange::Open(const char* path, mode_t createMode) {
  if (nFile >= 0 || path == nullptr || path[0] == 0) return false;
  // Writers meet on a lock file that is never replaced nor removed. Locking the settings file
  // itself would let a writer that just renamed a new version over it lock that version again
  // before a waiter, still holding the old one, notices; the waiter would starve.
  int fd = open(LSettingsLockFilePath(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, createMode);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !LockWithin(fd, kLSettingLockTimeoutMs)) {
    close(fd);
    return false;
  }
  LRemoveOrphanedReplacements(path);
  int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0 && errno != ENOENT) {
    close(fd);
    return false;
  }
  bool loaded = file < 0 || LoadDescriptor(file, mDocument);
  if (file >= 0) close(file);
  if (!loaded) {
    close(fd);
    return false;
  }
  nFile = fd;
  nMode = createMode;
  sPath = path;
  return true;
}

bool LSettingsXMLFileChange::Save() { return Save(mDocument); }

bool LSettingsXMLFileChange::Save(const LXMLDocument& document) {
  if (nFile < 0) return false;
  LStringLongTemplate<char> text;
  document.Save(text);
  LFileReplacement replacement;
  return replacement.Begin(sPath.c_str(), nMode) && replacement.Write(text.GetString(), size_t(text.GetLength())) &&
         replacement.Commit();
}

bool LSettingIsWritableElementName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  // What ends a tag name when it is read back, or starts markup of another kind.
  return strpbrk(name, " \t\r\n/<>&\"'=!?") == nullptr;
}
