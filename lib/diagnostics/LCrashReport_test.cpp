/*
 * Checks which crash report is chosen as the latest, on folders that the tests fill themselves.
 * Text turns a Report into a text report, Write files it under a name, and Latest runs the lookup
 * without core dumps and returns the bare file name. The core dump tests call the lookup directly,
 * one with a journal made from listed entries, the other after a program has really crashed. A
 * rejected file often carries the later date, so that taking it by mistake would change the
 * result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/LDateTime.h"
#include "lib/diagnostics/LBugReport.h"
#include "lib/diagnostics/testdata/LDiagnosticsTestSupport.h"

namespace {

// The lookup lists files that begin with this name, so the reports written below carry it as their
// prefix.
constexpr const char* kProgram = "PelkinESVADPlugin";
constexpr const char* kBundle = "PelkinESVirtualAudioDevice.driver";
// From the bundle name on, a report's path must repeat this text; the folders before it may
// differ.
constexpr const char* kExecutable =
    "/Library/Audio/Plug-Ins/HAL/PelkinESVirtualAudioDevice.driver/Contents/MacOS/"
    "PelkinESVirtualAudioDevice";

// The defaults match in all five lines, so a case changes one field and shows what that line alone
// decides. The default path lies on another volume on purpose, with the same tail.
struct Report {
  std::string process = "PelkinESVADPlugin [4242]";
  std::string path =
      "/Volumes/Other/PelkinESVirtualAudioDevice.driver/Contents/MacOS/"
      "PelkinESVirtualAudioDevice";
  std::string identifier = kProgram;
  std::string version = "1.0 (1)";
  std::string date = "2021-11-05 10:11:12.345 +0100";
};

// The identifier line ends in "\r\n", since it is compared as a whole and a '\r' left in the value
// would break the match. "Code Type:" is a line the lookup has to pass over.
std::string Text(const Report& r) {
  return "Process:               " + r.process + "\n" + "Path:                  " + r.path + "\n" +
         "Identifier:            " + r.identifier + "\r\n" + "Version:               " + r.version + "\n" +
         "Code Type:             X86-64\n" + "Date/Time:             " + r.date + "\n\nCrashed Thread:  0\n";
}

class LCrashReportTest : public ::testing::Test {
protected:
  // The content may stay empty for ".ips" files, which are dated by name without being read.
  void Write(const std::string& name, const std::string& content = "") {
    std::ofstream(folder.Path() + "/" + name) << content;
  }
  // The file name of the latest report, "" when there is none.
  std::string Latest(unsigned lockTimeoutMs = kLCrashReportLockTimeoutMs) {
    LCrashReportQuery query{kProgram, kBundle, kExecutable, lockTimeoutMs};
    // Starts as "x", so that the check for "" proves the lookup cleared it.
    char out[260] = "x";
    if (!_LGetLatestCrashReport(folder.Path().c_str(), query, false, out)) {
      EXPECT_STREQ(out, "");
      return "";
    }
    std::string path = out;
    EXPECT_EQ(path.rfind(folder.Path() + "/", 0), 0u) << path;
    return path.substr(folder.Path().size() + 1);
  }
  TempFolder folder;
};

TEST_F(LCrashReportTest, IpsReportsAreDatedByTheirNames) {
  Write("PelkinESVADPlugin-2021-11-05-101112.ips");
  Write("PelkinESVADPlugin-2021-11-05-091112.ips");
  Write("PelkinESVADPlugin-2021-11-05-0911.ips");        // too short a date: skipped
  // This name and the next carry later dates than the expected report, so either would win if it
  // were accepted.
  Write("PelkinESVADPlugin-2099-01-01-000000.ips.bak");  // not ".ips", not a text report
  Write("Other-2030-01-01-000000.ips");                  // another program
  EXPECT_EQ(Latest(), "PelkinESVADPlugin-2021-11-05-101112.ips");
}

TEST_F(LCrashReportTest, TextReportsNeedAllFiveLines) {
  struct Case {
    const char* what;
    Report report;
    bool candidate;
  } cases[] = {
      {"all five", Report{}, true},
      {"version 1.1", Report{.version = "1.1"}, false},
      {"version 1.0.1", Report{.version = "1.0.1 (1)"}, false},
      {"other process", Report{.process = "Recorder [1]"}, false},
      {"identifier longer", Report{.identifier = "PelkinESVADPluginX"}, false},
      {"path of another bundle", Report{.path = "/x/Other.driver/Contents/MacOS/Other"}, false},
      {"path tail differs", Report{.path = "/x/PelkinESVirtualAudioDevice.driver/Contents/MacOS/Old"}, false},
      {"unreadable date", Report{.date = "yesterday"}, true},
  };
  for (const Case& c : cases) {
    // A folder for each case, so that the result depends on this one report.
    TempFolder fresh;
    std::ofstream(fresh.Path() + "/PelkinESVADPlugin_2021.crash") << Text(c.report);
    LCrashReportQuery query{kProgram, kBundle, kExecutable};
    char out[260];
    EXPECT_EQ(_LGetLatestCrashReport(fresh.Path().c_str(), query, false, out), c.candidate) << c.what;
  }
  // This report lacks the identifier and the date line; three matching lines are not enough.
  std::ofstream(folder.Path() + "/PelkinESVADPlugin_missing.crash")
      << "Process: PelkinESVADPlugin\nPath: " << kExecutable << "\nVersion: 1.0\n";
  EXPECT_EQ(Latest(), "");
}

TEST_F(LCrashReportTest, NewestOfTextAndIpsReports) {
  Write("PelkinESVADPlugin-2021-11-05-101112.ips");
  // One second after the ".ips" report, 10:11:13 against 10:11:12, so the two kinds are compared
  // by date and neither is preferred.
  Write("PelkinESVADPlugin_a.crash", Text(Report{.date = "2021-11-05 10:11:13"}));
  // This one is a valid candidate, but the zero date must lose to the other two.
  Write("PelkinESVADPlugin_b.crash", Text(Report{.date = "garbage"}));  // the zero date
  EXPECT_EQ(Latest(), "PelkinESVADPlugin_a.crash");
  Write("PelkinESVADPlugin-2022-01-01-000000.ips");
  EXPECT_EQ(Latest(), "PelkinESVADPlugin-2022-01-01-000000.ips");
}

TEST_F(LCrashReportTest, MissingFolderOrNoReports) {
  // The folder exists but is empty here; below it is missing, then null. The three cases give the
  // same plain false.
  EXPECT_EQ(Latest(), "");
  LCrashReportQuery query{kProgram, kBundle, kExecutable};
  char out[260];
  EXPECT_FALSE(_LGetLatestCrashReport((folder.Path() + "/none").c_str(), query, false, out));
  EXPECT_FALSE(_LGetLatestCrashReport(nullptr, query, false, out));
}

TEST_F(LCrashReportTest, NewestOfAThousand) {
  // The fixed seed repeats the same dates on each run. Days stop at 28 so that they exist in every
  // month, and years stop at 2030 so that the reports of 2031 are surely the newest.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> year(2000, 2030), month(1, 12), day(1, 28), hour(0, 23), minute(0, 59);
  char name[128];
  for (int i = 0; i < 1000; ++i) {
    // Separate declarations fix the order of the draws, which as arguments of one call would be
    // unspecified.
    int y = year(rng), mo = month(rng), d = day(rng), h = hour(rng), mi = minute(rng);
    // Every tenth file is a text report, so 100 text and 900 ".ips" reports are mixed.
    if (i % 10 == 0) {
      std::snprintf(name, sizeof name, "PelkinESVADPlugin_%04d.crash", i);
      char date[64];
      std::snprintf(date, sizeof date, "%d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, i % 60);
      Write(name, Text(Report{.date = date}));
    } else {
      std::snprintf(name, sizeof name, "PelkinESVADPlugin-%d-%02d-%02d-%02d%02d%02d.ips", y, mo, d, h, mi, i % 60);
      Write(name);
    }
  }
  Write("PelkinESVADPlugin_newest.crash", Text(Report{.date = "2031-01-01 00:00:00"}));
  EXPECT_EQ(Latest(), "PelkinESVADPlugin_newest.crash");
  // One second later and of the other kind. The folder now holds 1002 files, which must stay
  // within kLCrashReportMaxFiles for the newest to be surely seen.
  Write("PelkinESVADPlugin-2031-01-01-000001.ips");
  EXPECT_EQ(Latest(), "PelkinESVADPlugin-2031-01-01-000001.ips");
}

TEST_F(LCrashReportTest, LockedOrSpecialReportsAreSkipped) {
  Write("PelkinESVADPlugin-2021-11-05-101112.ips");
  Write("PelkinESVADPlugin_locked.crash", Text(Report{.date = "2030-01-01 00:00:00"}));
  // Opening a pipe without a writer would block for good if the lookup opened it in the ordinary
  // way.
  ASSERT_EQ(mkfifo((folder.Path() + "/PelkinESVADPlugin_pipe.crash").c_str(), 0600), 0);
  // The link leads to the locked report and has the same date, so following it could put the
  // link's name in the result.
  ASSERT_EQ(symlink((folder.Path() + "/PelkinESVADPlugin_locked.crash").c_str(),
                    (folder.Path() + "/PelkinESVADPlugin_link.crash").c_str()),
            0);
  ASSERT_EQ(mkdir((folder.Path() + "/PelkinESVADPlugin_folder").c_str(), 0700), 0);
  // Another open file description holds the report exclusively.
  int holder = open((folder.Path() + "/PelkinESVADPlugin_locked.crash").c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  // The lock belongs to the open file description, so it also keeps out the lookup's own open in
  // this same process.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Latest(300), "PelkinESVADPlugin-2021-11-05-101112.ips");
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the lookup waited out its timeout of 300 ms. The upper one is wide,
  // so a slow machine doesn't fail the test, yet an endless wait would.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // Closing releases the lock, and the same call now finds the report of 2030.
  close(holder);
  EXPECT_EQ(Latest(300), "PelkinESVADPlugin_locked.crash");
}

// The journal tool that writes journal files from the export format (systemd-journal-remote).
constexpr const char* kJournalWriter = "/lib/systemd/systemd-journal-remote";

struct CoredumpEntry {
  std::string exe;
  uid_t uid;
  std::string core;  // the stored core file's path
  // Seconds since the epoch; the journal field takes microseconds, so the writer multiplies by
  // 1000000.
  long long crashSeconds;
};

// A journal file in folder holding systemd-coredump's entries for the given crashes.
bool WriteCoredumpJournal(const std::string& folder, const std::vector<CoredumpEntry>& entries) {
  std::ostringstream text;
  long long n = 0;
  for (const CoredumpEntry& e : entries) {
    ++n;
    // The entries' own times rise by one second each and have nothing to do with the crash times,
    // so the lookup can't mistake the order of entries for the order of crashes. An empty line
    // ends each entry.
    text << "__REALTIME_TIMESTAMP=" << (1700000000LL + n) * 1000000 << "\n"
         << "__MONOTONIC_TIMESTAMP=" << n << "\n"
         << "_BOOT_ID=0123456789abcdef0123456789abcdef\n"
         << "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1\n"
         << "MESSAGE=Process crashed\n"
         << "COREDUMP_EXE=" << e.exe << "\n"
         << "COREDUMP_UID=" << e.uid << "\n"
         << "COREDUMP_FILENAME=" << e.core << "\n"
         << "COREDUMP_TIMESTAMP=" << e.crashSeconds * 1000000 << "\n\n";
  }
  std::string input = folder + "/entries.export";
  std::ofstream(input) << text.str();
  Completed run = RunToEnd(kJournalWriter, {"--output=" + folder + "/coredumps.journal", input});
  // The exit status has a meaning only after a normal exit, so that is tested first.
  return !run.timedOut && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

TEST_F(LCrashReportTest, StoredCoreDumpsOfThisProgramAndUser) {
  // Without the tool the test fails and isn't skipped, so a missing installation gets noticed.
  ASSERT_EQ(access(kJournalWriter, X_OK), 0) << kJournalWriter << " (scripts/setup.sh installs it)";
  Write("PelkinESVADPlugin-2021-11-05-101112.ips");
  TempFolder journal;
  std::string core = journal.Path() + "/core.PelkinESVirtualAudioDevice.zst";
  std::ofstream(core) << "core";
  long newest = 0, older = 0, newer = 0;
  LDateTime::SetDateTime(older, 2022, 1, 1, 0, 0, 0);
  LDateTime::SetDateTime(newest, 2023, 6, 1, 0, 0, 0);
  LDateTime::SetDateTime(newer, 2024, 1, 1, 0, 0, 0);
  // The last three entries are from 2024, later than the expected core of 2023, and each breaks
  // one condition: the executable, the user, or the file's existence. The first is valid but
  // older.
  ASSERT_TRUE(WriteCoredumpJournal(
      journal.Path(), {
                          {kExecutable, getuid(), journal.Path() + "/core.older", older},
                          {kExecutable, getuid(), core, newest},
                          {"/usr/bin/other", getuid(), journal.Path() + "/core.other", newer},  // another program
                          {kExecutable, getuid() + 1, journal.Path() + "/core.user", newer},    // another user
                          {kExecutable, getuid(), journal.Path() + "/core.gone", newer},        // not stored
                      }));
  // These files exist, so that a missing file can't be the reason for their rejection. "core.gone"
  // is left out on purpose.
  for (const char* name : {"core.older", "core.other", "core.user"}) {
    std::ofstream(journal.Path() + "/" + name) << "core";
  }
  LCrashReportQuery query{kProgram, kBundle, kExecutable};
  query.pJournalFolder = journal.Path().c_str();
  char out[260];
  // The folder's report is from 2021, so the core of 2023 must win over it.
  ASSERT_TRUE(_LGetLatestCrashReport(folder.Path().c_str(), query, true, out));
  EXPECT_EQ(std::string(out), core);
  // Without the journal the folder's report is the latest.
  ASSERT_TRUE(_LGetLatestCrashReport(folder.Path().c_str(), query, false, out));
  EXPECT_EQ(std::string(out), folder.Path() + "/PelkinESVADPlugin-2021-11-05-101112.ips");
}

// A pattern that begins with '|' makes the kernel pipe the core to a program; otherwise it is a
// file name. If the file can't be read, the pattern stays empty and the result is false.
bool SystemdCoredumpCollects() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  return pattern.rfind("|", 0) == 0 && pattern.find("systemd-coredump") != std::string::npos;
}

// A program crashes for real. Where systemd-coredump collects crashes, its stored core is the
// program's latest report; elsewhere the crash is filed in the report folder as the text report
// the crash reporter would write, beside older reports, and is found there.
TEST_F(LCrashReportTest, RealCrashIsFound) {
  // An older report that the lookup would return if it missed the new crash.
  Write("diagnostics_probe-2021-11-05-101112.ips");
  long before = long(time(nullptr));
  Completed run = RunToEnd(PELKIN_PROBE_PATH, {"fault", "segv", "without"});
  ASSERT_FALSE(run.timedOut);
  // A crash may end in a signal or in a non-zero exit status, and either is accepted.
  ASSERT_TRUE(WIFSIGNALED(run.status) || (WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0))
      << run.status << " " << run.err;
  LCrashReportQuery query{"diagnostics_probe", "diagnostics", PELKIN_PROBE_PATH};
  char out[260];
  if (SystemdCoredumpCollects()) {
    bool found = false;
    // The core is stored after the program has ended, so the lookup is repeated for up to 200
    // times 100 ms, about 20 seconds. Until then it may return the old ".ips" report, hence the
    // test for "/coredump/" in the path.
    for (int i = 0; i < 200 && !found; ++i) {
      found = _LGetLatestCrashReport(folder.Path().c_str(), query, true, out) &&
              std::string(out).find("/coredump/") != std::string::npos;
      if (!found) usleep(100 * 1000);
    }
    EXPECT_TRUE(found) << out;
    return;
  }
  std::ostringstream report;
  char date[kLDateTimeTextSize];
  // Taken before the program started, and still far later than the older report's 2021.
  LDateTime(before).GetDateTime(date);
  report << "Process:   diagnostics_probe [" << run.status << "]\n"
         << "Path:      " << PELKIN_PROBE_PATH << "\n"
         << "Identifier: diagnostics_probe\nVersion:   1.0\n"
         << "Date/Time: " << date << ".000 +0000\n"
         << "Exception Type: " << (WIFSIGNALED(run.status) ? strsignal(WTERMSIG(run.status)) : "exit") << "\n";
  Write("diagnostics_probe_crash.crash", report.str());
  // Core dumps are included here as well, so the filed report must be found with both sources in
  // use.
  ASSERT_TRUE(_LGetLatestCrashReport(folder.Path().c_str(), query, true, out));
  EXPECT_EQ(std::string(out), folder.Path() + "/diagnostics_probe_crash.crash");
}

}  // namespace
