// The latest crash report of the program: the report folder's ".ips" files dated by their
// names, its text reports dated by their "Date/Time:" line once they name this program, and
// the system's stored core dumps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/core/LFile.h"
#include "lib/core/LFileLock.h"
#include "lib/core/LReadFileBuffered.h"
#include "lib/diagnostics/LCrashReportCandidates.h"

namespace {

// Room for a line, a key or a value with its terminator, so the copies in MatchLine stop at 259
// characters.
constexpr size_t kLineSize = 260;

// The bytes 1 to 32 that separate a report line's parts.
bool IsBlank(unsigned char c) { return c >= 1 && c <= 32; }
// Stops at the end of the text by itself, because the terminator 0 isn't a blank.
const char* SkipBlanks(const char* at) {
  while (IsBlank(static_cast<unsigned char>(*at))) ++at;
  return at;
}

// Which of the five header lines have named this program.
struct ReportMatch {
  // A flag that is set stays set, so the first matching line of its kind counts. bDate means that
  // a date line was seen, not that it could be read.
  bool bProcess = false, bPath = false, bIdentifier = false, bVersion = false, bDate = false;
  LDateTime oDate;
  bool All() const { return bProcess && bPath && bIdentifier && bVersion && bDate; }
};

// The bundle name occurs in both texts, and both run on from there alike.
bool SameFromBundleName(const char* value, const char* executable, const char* bundle) {
  // strstr finds an empty name at the start of both texts, which would turn this into a comparison
  // of whole paths.
  if (bundle[0] == 0) return false;
  // What stands before the bundle name is ignored: "/x/B/Contents/a" and "/Library/B/Contents/a"
  // both leave "B/Contents/a".
  const char* a = std::strstr(value, bundle);
  const char* b = std::strstr(executable, bundle);
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Splits a line at its first blanks, so "Version:   1.0 (1)" gives the key "Version:" and the
// value "1.0 (1)". A key is tried while its flag is unset, so after a line that fails a later one
// may still match.
void MatchLine(const char* line, const LCrashReportQuery& query, ReportMatch& match) {
  const char* at = SkipBlanks(line);
  char key[kLineSize];
  size_t n = 0;
  while (static_cast<unsigned char>(*at) > 32 && n < kLineSize - 1) key[n++] = *at++;
  key[n] = 0;
  at = SkipBlanks(at);
  // The value ends before '\r' as well as '\n', or the exact comparison of the identifier would
  // fail on reports with "\r\n" line ends.
  char value[kLineSize];
  n = 0;
  while (*at != 0 && *at != '\r' && *at != '\n' && n < kLineSize - 1) value[n++] = *at++;
  value[n] = 0;

  if (!match.bProcess && std::strcmp(key, "Process:") == 0) {
    // A part of the value is enough, because the process number follows the name.
    match.bProcess = std::strstr(value, query.pProgramName) != nullptr;
  } else if (!match.bPath && std::strcmp(key, "Path:") == 0) {
    match.bPath = SameFromBundleName(value, query.pExecutablePath, query.pBundleName);
  } else if (!match.bIdentifier && std::strcmp(key, "Identifier:") == 0) {
    match.bIdentifier = std::strcmp(value, query.pProgramName) == 0;
  } else if (!match.bVersion && std::strcmp(key, "Version:") == 0) {
    size_t word = 0;
    while (static_cast<unsigned char>(value[word]) > 32) ++word;
    // The first word must be exactly "1.0": "1.0 (1)" passes, while "1.0.1" has a word of five
    // characters.
    match.bVersion = word == 3 && std::strncmp(value, "1.0", 3) == 0;
  } else if (!match.bDate && std::strcmp(key, "Date/Time:") == 0) {
    int f[6] = {};
    // Set before the scan, so a report with an unreadable date remains a candidate; it gets the
    // zero date and loses to later ones.
    match.bDate = true;
    long date = 0;
    if (LDateTimeScanFields(value, "d-d-d d:d:d", f) == 6) {
      LDateTime::SetDateTime(date, f[0], f[1], f[2], f[3], f[4], f[5]);
    }
    match.oDate = LDateTime(date);
  }
}

// A text report of the folder: read under a shared lock, never a link, a device or a pipe.
bool ReadTextReport(int folder, const char* name, const LCrashReportQuery& query, LDateTime& date) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer. The name is resolved in the
  // folder being listed, through its descriptor.
  int fd = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  ReportMatch match;
  // The file type is checked before the lock, so no time is spent waiting on anything but a
  // regular file. Without the lock nothing is read, and the empty match makes the result false.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flocktimed(fd, LOCK_SH | LOCK_NB, query.nLockTimeoutMs) == 0) {
    LReadFileBuffered reader(fd);
    char line[kLineSize];
    while (!match.All() && reader.Tell64() < kLCrashReportMaxBytes && reader.ReadLine(line, sizeof line)) {
      MatchLine(line, query, match);
    }
  }
  // Closing also gives up the lock.
  close(fd);
  if (!match.All()) return false;
  date = match.oDate;
  return true;
}

// "NAME-YYYY-MM-DD-HHMMSS.ips": the date after the first '-'.
bool DateOfIpsName(const char* name, LDateTime& date) {
  char stem[kLFilePathSize];
  std::snprintf(stem, sizeof stem, "%s", name);
  char* dot = std::strrchr(stem, '.');
  if (dot != nullptr) *dot = 0;
  // The first '-' counts, so the program name must not contain one itself.
  const char* dash = std::strchr(stem, '-');
  if (dash == nullptr) return false;
  int f[6] = {};
  // "2021-11-05-101112" fills six fields, the last three from two digits each; a time of "0911"
  // fills too few and is refused.
  if (LDateTimeScanFields(dash + 1, "d-d-d-2d2d2d", f) != 6) return false;
  long value = 0;
  LDateTime::SetDateTime(value, f[0], f[1], f[2], f[3], f[4], f[5]);
  date = LDateTime(value);
  return true;
}

bool HasIpsExtension(const char* name) {
  // The last dot decides, so "x.ips.bak" isn't taken as ".ips" and is read as a text report.
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && std::strcmp(dot, ".ips") == 0;
}

}  // namespace

// Keeps the dates unique, so Latest never meets a tie. Core dumps are added last and therefore
// replace a report of the same date.
void LCrashReportCandidates::Add(LDateTime date, const char* path) {
  for (auto* item = lItems.GetHead(); item != nullptr; item = lItems.Next(item)) {
    if (item->oDate == date) {
      item->sPath = path;
      return;
    }
  }
  auto* item = new LCrashReportCandidateListable;
  item->oDate = date;
  item->sPath = path;
  lItems.AddHead(item);
}

const char* LCrashReportCandidates::Latest() const {
  const LCrashReportCandidateListable* latest = lItems.GetHead();
  for (auto* item = lItems.GetHead(); item != nullptr; item = lItems.Next(item)) {
    if (item->oDate > latest->oDate) latest = item;
  }
  // The text belongs to the list's item, so the caller must copy it while the candidates exist.
  return latest != nullptr ? latest->sPath.GetString() : nullptr;
}

bool _LGetLatestCrashReport(const char* folder, const LCrashReportQuery& query, bool includeCoredumps, char* out) {
  // Cleared first, so every return of false leaves an empty text. The buffer must hold
  // kLFilePathSize characters.
  out[0] = 0;
  // An empty name would make the pattern "*", which matches every file.
  if (query.pProgramName == nullptr || query.pProgramName[0] == 0) return false;
  LCrashReportCandidates candidates;
  char pattern[kLFilePathSize];
  std::snprintf(pattern, sizeof pattern, "%s*", query.pProgramName);
  LFile::FolderIterator files;
  size_t seen = 0;
  // A null folder skips the listing and leaves the core dumps as the one source. Folders and
  // refused files count towards the limit too.
  for (bool more = folder != nullptr && files.Open(folder, pattern); more && seen < kLCrashReportMaxFiles;
       more = files.Next(), ++seen) {
    if (files.IsFolder()) continue;
    const char* name = files.GetFileName();
    LDateTime date;
    bool candidate = HasIpsExtension(name) ? DateOfIpsName(name, date)
                                           : ReadTextReport(files.GetFolderDescriptor(), name, query, date);
    if (!candidate) continue;
    char path[kLFilePathSize];
    files.GetFilePath(path);
    candidates.Add(date, path);
  }
  if (includeCoredumps) _LAddCoredumpCandidates(candidates, query);
  const char* latest = candidates.Latest();
  if (latest == nullptr) return false;
  std::snprintf(out, kLFilePathSize, "%s", latest);
  return out[0] != 0;
}

bool LMacGetLatestCrashReport(char* out) {
  char home[kLFilePathSize], folder[kLFilePathSize], bundle[kLFilePathSize];
  char bundleName[kLFilePathSize], executable[kLFilePathSize];
  LFile::GetUserFolderNonSandboxed(home);
  LFile::_MakeFilePath(folder, home, kLCrashReportsFolder, "");
  LFile::GetProgramFolderApp(bundle);
  LFile::_GetFileNameFromPath(bundleName, bundle);
  LFile::GetProgramExecutablePath(executable);
  // The members not given here, such as the lock timeout and the journal folder, keep their
  // defaults.
  LCrashReportQuery query{LGetProgramName(), bundleName, executable};
  return _LGetLatestCrashReport(folder, query, true, out);
}
