#include "lib/diagnostics/LHangDetector.h"

#include "lib/core/LFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t kPathSize = 260;

void FillContent(unsigned char* content, time_t seconds, const timeval& now) {
  const auto start = static_cast<int64_t>(seconds);
  const uint64_t milliseconds =
      static_cast<uint32_t>(static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec) / 1000u);
  for (int i = 0; i < 8; ++i) {
    content[i] = static_cast<unsigned char>(static_cast<uint64_t>(start) >> (8 * i));
    content[8 + i] = static_cast<unsigned char>(milliseconds >> (8 * i));
  }
}

}  // namespace

void LHangDetector::BuildPath(char* out, const char* folder, const char* fileNameFormat, const char* logName,
                              const char* user) {
  const char* name = logName != nullptr && logName[0] != 0 ? logName : (user != nullptr ? user : "");
  // The format's one "%s" takes the name; the rest is copied as it stands.
  std::string fileName = fileNameFormat;
  size_t slot = fileName.find("%s");
  if (slot != std::string::npos) fileName.replace(slot, 2, name);
  // A user name is no path: a '/' in it would lead the lock file out of its folder.
  for (char& c : fileName) {
    if (c == '/') c = '_';
  }
  if (fileName.size() > kPathSize - 1) fileName.resize(kPathSize - 1);
  LFile::_MakeFilePath(out, folder, fileName.c_str(), "");
}

const char* LHangDetector::GetPath() {
  if (szPath[0] == 0) {
    char folder[kPathSize];
    LFile::GetTempFolder(folder);
    BuildPath(szPath, folder, pFileNameFormat, std::getenv("LOGNAME"), std::getenv("USER"));
  }
  return szPath;
}

int LHangDetector::Init() {
  const time_t seconds = time(nullptr);
  timeval now{};
  gettimeofday(&now, nullptr);
  const char* path = GetPath();
  if (nDescriptor >= 0) {
    close(nDescriptor);
    nDescriptor = -1;
  }

  char temporary[kPathSize + 16];
  std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd >= 0) {
    unsigned char content[kLRunLockContentSize];
    FillContent(content, seconds, now);
    ssize_t written = -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) written = write(fd, content, sizeof content);
    // The file is visible under its name only once locked and written.
    const bool linked = written == kLRunLockContentSize && link(temporary, path) == 0;
    unlink(temporary);
    if (linked) {
      nDescriptor = fd;
      nHolder = getpid();
      return static_cast<int>(written);
    }
    close(fd);
  }

  fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kLRunLockHeld;
  // A running instance holds the exclusive lock; a stale file is removed only under its lock
  // and while the path still names it (another starter may have replaced it meanwhile).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !NamesFile(fd, path)) {
    close(fd);
    return kLRunLockHeld;
  }
  unsigned char content[kLRunLockContentSize];
  ssize_t ignored = read(fd, content, sizeof content);
  (void)ignored;
  int removed = unlink(path);
  close(fd);
  return removed;
}

void LHangDetector::Destroy() {
  Release();
  char folder[kPathSize];
  LFile::GetUserDataFolder(folder);
  for (const char* kind : {"IP", "HM"}) {
    char name[kPathSize];
    std::snprintf(name, sizeof name, "%s_%s_Unreleased", pProgramName, kind);
    char path[kPathSize];
    LFile::_MakeFilePath(path, folder, name, ".dmp");
    unlink(path);
  }
}

int LDebugHangDetectorInit(NSView*) { return gLHangDetector.Init(); }
void LDebugHangDetectorDestroy() { gLHangDetector.Destroy(); }
