// Core dumps as crash reports: the entries systemd-coredump writes to the journal for each
// crash, read through libsystemd's journal interface. An entry counts when it names the
// program's executable and the current user and its core file is still stored; its date is
// the crash time.
#include <systemd/sd-journal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/diagnostics/LCrashReportCandidates.h"

namespace {

// The message id systemd-coredump gives its crash entries.
constexpr const char* kCoredumpMessageMatch = "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1";

// The value of one field of the current entry, or empty.
std::string Field(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  if (sd_journal_get_data(journal, name, &data, &size) < 0) return "";
  size_t prefix = std::strlen(name) + 1;  // "NAME="
  if (size < prefix) return "";
  return std::string(static_cast<const char*>(data) + prefix, size - prefix);
}

}  // namespace

void _LAddCoredumpCandidates(LCrashReportCandidates& candidates, const LCrashReportQuery& query) {
  if (query.pExecutablePath == nullptr || query.pExecutablePath[0] == 0) return;
  sd_journal* journal = nullptr;
  int opened = query.pJournalFolder != nullptr ? sd_journal_open_directory(&journal, query.pJournalFolder, 0)
                                               : sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
  if (opened < 0) return;
  std::string exe = std::string("COREDUMP_EXE=") + query.pExecutablePath;
  std::string uid = "COREDUMP_UID=" + std::to_string(getuid());
  if (sd_journal_add_match(journal, kCoredumpMessageMatch, 0) >= 0 &&
      sd_journal_add_match(journal, exe.c_str(), 0) >= 0 && sd_journal_add_match(journal, uid.c_str(), 0) >= 0) {
    // Newest first: the bound keeps the most recent entries.
    sd_journal_seek_tail(journal);
    size_t seen = 0;
    while (seen++ < kLCoredumpMaxEntries && sd_journal_previous(journal) > 0) {
      std::string file = Field(journal, "COREDUMP_FILENAME");
      std::string when = Field(journal, "COREDUMP_TIMESTAMP");
      struct stat st {};
      if (file.empty() || file.size() >= 260 || stat(file.c_str(), &st) != 0) continue;
      long seconds = long(std::strtoull(when.c_str(), nullptr, 10) / 1000000);
      if (seconds <= 0) continue;
      candidates.Add(LDateTime(seconds), file.c_str());
    }
  }
  sd_journal_close(journal);
}
