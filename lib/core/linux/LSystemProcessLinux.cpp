// The process list from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "lib/core/LSystemProcess.h"

namespace {

bool ReadShortName(pid_t pid, char* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The read covers the name and the newline behind it; out needs kLProcessShortNameLength + 1
  // bytes, and the terminator takes the newline's place.
  ssize_t n = read(fd, out, kLProcessShortNameLength + 1);
  close(fd);
  if (n <= 0) return false;
  if (out[n - 1] == '\n') --n;
  out[n > ssize_t(kLProcessShortNameLength) ? kLProcessShortNameLength : size_t(n)] = 0;
  return true;
}

// The last component of the process's executable, or of its argv[0] when the executable
// cannot be read (another user's process).
bool ReadExecutableName(pid_t pid, char* out, size_t size) {
  char path[64];
  char target[4096];
  std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
  ssize_t n = readlink(path, target, sizeof target - 1);
  // A kernel thread has no executable and an empty command line, so it ends with false.
  if (n <= 0) {
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    n = read(fd, target, sizeof target - 1);
    close(fd);
    if (n <= 0) return false;
    // Arguments in cmdline are separated by null bytes, so strlen stops at the end of argv[0].
    target[n] = 0;
    n = ssize_t(std::strlen(target));
  }
  target[n] = 0;
  // A deleted executable reads as "path (deleted)".
  const char* deleted = " (deleted)";
  if (size_t(n) > std::strlen(deleted) && std::strcmp(target + n - std::strlen(deleted), deleted) == 0) {
    target[n - ssize_t(std::strlen(deleted))] = 0;
  }
  const char* slash = std::strrchr(target, '/');
  std::snprintf(out, size, "%s", slash != nullptr ? slash + 1 : target);
  return true;
}

}  // namespace

// The caller owns *out and frees it with delete[]; it stays null when the count is 0.
size_t LGetBSDProcessList(LProcessRecord** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  std::vector<LProcessRecord> records;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Process folders have purely numeric names: "1234" passes, "self" and "meminfo" do not.
    if (end == entry->d_name || *end != 0 || pid <= 0) continue;
    LProcessRecord record{pid_t(pid), {}};
    // A process that ended meanwhile is simply not listed.
    if (ReadShortName(record.nPid, record.szShortName)) records.push_back(record);
  }
  closedir(proc);
  // readdir promises no order, so the list is put in ascending process id here.
  std::sort(records.begin(), records.end(),
            [](const LProcessRecord& a, const LProcessRecord& b) { return a.nPid < b.nPid; });
  if (records.empty()) return 0;
  *out = new LProcessRecord[records.size()];
  std::copy(records.begin(), records.end(), *out);
  return records.size();
}

bool LProcessHasName(const LProcessRecord& record, const char* name, bool ignoreCase) {
  if (name == nullptr || name[0] == 0) return false;
  auto equal = [&](const char* a, const char* b) {
    return ignoreCase ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
  };
  size_t length = std::strlen(name);
  // A name that fits is settled by the short name alone, without touching /proc again.
  if (length <= kLProcessShortNameLength) return equal(record.szShortName, name);
  // Only a process whose short name is the cut name can be it; confirm by its executable.
  char cut[kLProcessShortNameLength + 1];
  // With a limit of 15, "gnome-terminal-server" is cut to "gnome-terminal-". Other programs can
  // share that start, which is why the executable's name decides.
  std::memcpy(cut, name, kLProcessShortNameLength);
  cut[kLProcessShortNameLength] = 0;
  if (!equal(record.szShortName, cut)) return false;
  char executable[256];
  // A process whose executable name can no longer be read, for instance because it has ended since
  // the list was taken, does not match.
  return ReadExecutableName(record.nPid, executable, sizeof executable) && equal(executable, name);
}
