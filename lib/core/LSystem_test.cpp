/*
 * Checks the system utilities against the machine they run on: expected values come from /proc,
 * from commands such as pgrep and uname, or from fixed inputs. Tests that change ids, groups, the
 * umask or resource limits do so in a forked child, because such changes are process-wide and some
 * cannot be undone. The child reports through its exit code, which WaitExit turns into a number
 * for the parent to compare with 0. Tests that need root skip themselves without it. State kept
 * inside the library, such as the cached pid and the workspace launcher, is reset by the test that
 * uses it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>

#include "lib/core/LCFValueHelpers.h"
#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"
#include "lib/core/LSystemBundle.h"
#include "lib/core/LSystemMachine.h"
#include "lib/core/LSystemProcess.h"
#include "lib/core/LSystemText.h"
#include "lib/core/LSystemUser.h"
#include "lib/core/LSystemWorkspace.h"
#include "lib/core/LUnixApp.h"
#include "lib/diagnostics/LHangDetector.h"

// Each program that links the diagnostics provides its run-lock object; this is the test's.
LHangDetector gLHangDetector("_pelkin_lsystem_test_rl_%s", "lsystem_test");

using ScopedEnv = pelkin::process::ScopedEnvironment;
using pelkin::process::TempFolder;

namespace {

// The pointers lead into the strings of storage, so storage must outlive the result, and the
// vector has to be built again after storage is assigned. The null at the end is not counted in
// the argument count.
std::vector<char*> Args(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// Returns the command's standard output with its newlines, or an empty string when the pipe cannot
// be opened.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// A child ended by a signal gives 128 plus the signal number, as shells report it, so a crash
// cannot pass for exit code 0.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(CommandLine, KeepsArgumentsWithoutTheSerialNumberAndFindsValues) {
  std::vector<std::string> storage = {"prog", "-psn_0_1234", "-x"};
  auto argv = Args(storage);
  // The "-psn" argument stands right after the program name here and is dropped: 3 arguments
  // become 2, with a null after them.
  LUnixAppCopyCommandLineArguments(3, argv.data());
  ASSERT_EQ(gargc, 2);
  EXPECT_STREQ(gargv[0], "prog");
  EXPECT_STREQ(gargv[1], "-x");
  EXPECT_EQ(gargv[2], nullptr);
  char value[260];
  LGetCommandLineArgumentValue("-x", value);
  EXPECT_STREQ(value, "") << "fewer than 3 arguments";

  storage = {"prog", "-x", "-psn_0_1", "5"};
  argv = Args(storage);
  LUnixAppCopyCommandLineArguments(4, argv.data());
  ASSERT_EQ(gargc, 4) << "a -psn argument elsewhere stays";
  LGetCommandLineArgumentValue("-x", value);
  // The value is simply the next argument, even when it starts with '-'.
  EXPECT_STREQ(value, "-psn_0_1");
  LGetCommandLineArgumentValue("5", value);
  EXPECT_STREQ(value, "") << "the last argument has no value after it";

  // Removing index 1 of {prog, -x, -psn_0_1, 5} moves the later entries and the closing null down
  // by one.
  EXPECT_EQ(LRemoveCommandLineArgument(1), 3);
  EXPECT_STREQ(gargv[1], "-psn_0_1");
  EXPECT_EQ(gargv[3], nullptr);
  // With 3 arguments left the valid indexes end at 2, so 3 and -1 change nothing and return the
  // same count.
  EXPECT_EQ(LRemoveCommandLineArgument(3), 3) << "past the end";
  EXPECT_EQ(LRemoveCommandLineArgument(-1), 3);
  EXPECT_EQ(LRemoveCommandLineArgument(2), 2);
  EXPECT_EQ(gargv[2], nullptr);
}

TEST(StartUp, KeepsTheUmaskAndLimitsOpenFiles) {
  pid_t child = fork();
  if (child == 0) {
    umask(022);
    std::vector<std::string> storage = {"prog"};
    auto argv = Args(storage);
    LUnixAppInitCommon(1, argv.data());
    // The mask can only be read by setting it: umask returns the previous one, which must still be
    // the 022 set above.
    mode_t mask = umask(022);
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A hard limit may keep the process from reaching the wanted number, so a soft limit equal to
    // the hard one is accepted too.
    bool limited = limit.rlim_cur == kLMaximumOpenFiles || limit.rlim_cur == limit.rlim_max;
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test program.
    _exit(mask == 022 && limited && gargc == 1 && LUnixAppSetupLocale()[0] != 0 ? 0 : 1);
  }
  EXPECT_EQ(WaitExit(child), 0);
}

TEST(Users, RootIsDecidedByTheIdsNotTheEnvironment) {
  // With USER set to root, an answer taken from the environment would be wrong for an unprivileged
  // process.
  ScopedEnv user("USER", "root");
  EXPECT_EQ(LIsUserRoot(), getuid() == 0 || geteuid() == 0);
  if (geteuid() != 0) GTEST_SKIP() << "the unprivileged side needs root to switch to a user";
  pid_t child = fork();
  if (child == 0) {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) _exit(2);
    // The group goes first: after setuid the process no longer has the right to change it. Called
    // by root, setuid replaces the real, effective and saved ids.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    _exit(LIsUserRoot() ? 1 : 0);
  }
  EXPECT_EQ(WaitExit(child), 0) << "an unprivileged process with USER=root counted as root";
}

TEST(Users, SwitchingDropsRootsGroupsAndSwitchesBack) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' on this machine";
  // Copied out at once, because getpwnam returns storage that a later lookup may overwrite.
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  pid_t child = fork();
  if (child == 0) {
    setenv("LOGNAME", "nobody", 1);
    // Two known groups serve as markers: neither may remain after the switch, and two groups must
    // be held again after switching back.
    gid_t rootGroups[] = {0, 4};
    setgroups(2, rootGroups);
    if (!LSwitchToUser()) _exit(10);
    if (geteuid() != uid) _exit(11);
    if (getegid() != gid) _exit(12);
    gid_t groups[64];
    int count = getgroups(64, groups);
    for (int i = 0; i < count; ++i) {
      if (groups[i] == 0 || groups[i] == 4) _exit(13);  // kept root's groups
    }
    if (!LSwitchToRoot()) _exit(15);
    if (geteuid() != 0 || getegid() != 0) _exit(16);
    count = getgroups(64, groups);
    if (count != 2) _exit(17);
    // Back as root, an unknown LOGNAME must make the switch fail, whatever USER holds.
    setenv("LOGNAME", "no-such-user-here", 1);
    if (LSwitchToUser()) _exit(18);
    _exit(0);
  }
  EXPECT_EQ(WaitExit(child), 0) << "exit code names the failing step";
}

TEST(Users, AdministratorGroupsAreConfigurable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take an unprivileged identity";
  pid_t child = fork();
  if (child == 0) {
    struct group* users = getgrnam("users");
    struct passwd* nobody = getpwnam("nobody");
    // A machine without this group or user cannot run the check, and the child then reports
    // success.
    if (users == nullptr || nobody == nullptr) _exit(0);
    gid_t groups[] = {users->gr_gid};
    // Replaces the inherited groups while the child is still root, so that no administrator group
    // of the caller affects the answer.
    setgroups(1, groups);
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    if (LIsUserAdministrator()) _exit(3);
    // Static, because the library keeps the pointer to the list and not a copy.
    static const char* const kUsers[] = {"users", nullptr};
    LSetAdministratorGroups(kUsers);
    if (!LIsUserAdministrator()) _exit(4);
    LSetAdministratorGroups(nullptr);
    _exit(0);
  }
  EXPECT_EQ(WaitExit(child), 0);
}

TEST(Environment, SetsGetsAndCutsIntoAnySize) {
  ASSERT_TRUE(LSetEnvironmentVariable("PELKIN_TEST_VAR", "abcdef"));
  // Filled with 'x' and no terminator, so the test sees that the call writes one: 3 characters and
  // the null fill the 4 bytes, while 6, the full length, is returned.
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(LGetEnvironmentVariable("PELKIN_TEST_VAR", out, sizeof out), 6u);
  EXPECT_STREQ(out, "abc");
  // A size of 0 allows no write at all, not even the terminator, yet the length is still returned.
  char untouched = 'u';
  EXPECT_EQ(LGetEnvironmentVariable("PELKIN_TEST_VAR", &untouched, 0), 6u);
  EXPECT_EQ(untouched, 'u');
  // A null value removes the variable; reading it then gives length 0 and an empty text.
  ASSERT_TRUE(LSetEnvironmentVariable("PELKIN_TEST_VAR", nullptr));
  EXPECT_EQ(LGetEnvironmentVariable("PELKIN_TEST_VAR", out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  // A '=' cannot be part of a name, since it separates name and value in the environment.
  EXPECT_FALSE(LSetEnvironmentVariable("A=B", "x"));
}

// Runs a copy of a program under a chosen name, so that its short name is known.
class NamedProcess {
public:
  // Copies /bin/sleep to dir under the given name and starts it, since the kernel takes a
  // process's short name from the file executed. The constructor returns once that name shows, or
  // after its tries run out.
  NamedProcess(const TempFolder& dir, const std::string& name) {
    sPath = dir / name;
    std::ifstream in("/bin/sleep", std::ios::binary);
    // The unnamed stream is closed at the end of this statement; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(sPath, std::ios::binary) << in.rdbuf();
    chmod(sPath.c_str(), 0755);
    int ready[2];
    // nPid stays -1 here, and the destructor then does nothing.
    if (pipe(ready) != 0) return;
    nPid = fork();
    if (nPid == 0) {
      close(ready[0]);
      execl(sPath.c_str(), name.c_str(), "30", nullptr);
      // Reached only when exec fails; the child must not go on running the test program.
      _exit(127);
    }
    close(ready[1]);
    // The pipe closes at exec (close-on-exec is not set, so wait for comm to change instead).
    close(ready[0]);
    // Until exec the child still carries the test program's name. 500 tries of 2 ms wait about a
    // second; the kernel keeps 15 characters of a name, so only those are compared.
    for (int i = 0; i < 500 && ShortName() != name.substr(0, 15); ++i) usleep(2000);
  }
  ~NamedProcess() {
    // The check matters: kill with -1 would signal all processes the user may signal. The wait
    // reaps the child, which would otherwise stay listed in /proc as a zombie.
    if (nPid > 0) {
      kill(nPid, SIGKILL);
      waitpid(nPid, nullptr, 0);
    }
  }
  std::string ShortName() const {
    std::ifstream comm("/proc/" + std::to_string(nPid) + "/comm");
    std::string s;
    std::getline(comm, s);
    return s;
  }
  pid_t Pid() const { return nPid; }

private:
  std::string sPath;
  pid_t nPid = -1;
};

TEST(Processes, LookupsAgreeWithPgrepOnShortAndLongNames) {
  TempFolder dir;
  const std::string names[] = {"pelkinshort", "pelkin-a-rather-long-process-name"};
  for (const std::string& name : names) {
    NamedProcess process(dir, name);
    ASSERT_EQ(process.ShortName(), name.substr(0, 15));
    // The short name is what pgrep -x compares, so the long name is cut to 15 characters for it.
    std::string pgrep = RunCommand("pgrep -x '" + name.substr(0, 15) + "'");
    std::vector<unsigned> pids;
    std::stringstream lines(pgrep);
    for (unsigned pid; lines >> pid;) pids.push_back(pid);
    ASSERT_FALSE(pids.empty()) << name;
    // The lowest matching pid is expected; the next line also wants it to be this process, so no
    // other process may bear the name.
    EXPECT_EQ(LGetBSDProcessUid(name.c_str()), *std::min_element(pids.begin(), pids.end())) << name;
    EXPECT_EQ(LGetBSDProcessUid(name.c_str()), unsigned(process.Pid())) << name;
    EXPECT_TRUE(LIsApplicationRunning(name.c_str())) << name;
    std::string upper = name;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The pid lookup ignores case, while LIsApplicationRunning does not: the upper-case name is
    // found by the first and not by the second.
    EXPECT_EQ(LGetBSDProcessUid(upper.c_str()), unsigned(process.Pid())) << "ignores case";
    EXPECT_FALSE(LIsApplicationRunning(upper.c_str())) << "exact";
  }
  // A longer name with the same first 15 characters is another program.
  NamedProcess process(dir, "pelkin-a-rather-long-process-name");
  // Both names begin with the 15 characters "pelkin-a-rather", like the running process, so a
  // match on the short name alone would wrongly find it. Not found is -1 as an unsigned value.
  EXPECT_EQ(LGetBSDProcessUid("pelkin-a-rather-long-process-name-not"), unsigned(-1));
  EXPECT_EQ(LGetBSDProcessUid("pelkin-a-rather-different-name"), unsigned(-1));
  EXPECT_EQ(LGetBSDProcessUid("no-such-process-anywhere"), unsigned(-1));
}

TEST(Processes, TheCachedPidIsFilledOnceAndUnmanagedQueriesFail) {
  TempFolder dir;
  NamedProcess process(dir, "pelkincached");
  // Empties the cache first, so that the result does not depend on an earlier lookup in the same
  // process.
  LResetProcessUidCache();
  EXPECT_EQ(LGetProcessUid("pelkincached"), int(process.Pid()));
  // Once filled, the cache answers without regard to the name asked for, until it is reset.
  EXPECT_EQ(LGetProcessUid("anything-else"), int(process.Pid())) << "cached";
  LResetProcessUidCache();
  EXPECT_EQ(LGetProcessUid("no-such-process-anywhere"), -1);
  // Starts with nonzero parts, so that the check below proves the failed query cleared both.
  ProcessSerialNumber psn{1, 2};
  EXPECT_FALSE(LGetPSNFromSignature(1, 2, &psn));
  EXPECT_EQ(psn.highLongOfPSN | psn.lowLongOfPSN, 0u);
}

namespace {

// Returns a figure in bytes, or 0 when it is missing. The file gives kB: 16384 becomes 16777216.
uint64_t Meminfo(const char* name) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The colon belongs to the match, so that "Active" does not pick up the line "Active(anon)".
    if (line.rfind(std::string(name) + ":", 0) == 0) {
      return std::stoull(line.substr(line.find(':') + 1)) * 1024;
    }
  }
  return 0;
}

void ExpectWithinOnePercent(uint64_t actual, uint64_t expected, const char* what) {
  // Subtracted as doubles, because an unsigned difference would wrap when actual is the smaller
  // one.
  double difference = double(actual) - double(expected);
  EXPECT_LE(std::abs(difference), double(expected) * 0.01) << what << ": " << actual << " vs " << expected;
}

}  // namespace

TEST(Memory, FiguresAgreeWithMeminfo) {
  ExpectWithinOnePercent(LMemoryGetPhysicalMemorySize(), Meminfo("MemTotal"), "physical");
  // Free memory moves while we look; a 1% band of the total is what the figures promise.
  uint64_t total = Meminfo("MemTotal");
  // The tolerance is 1% of the total, not of the expected figure, which may be small: a total of
  // 8000 MB allows 80 MB either way.
  auto near = [&](uint64_t actual, uint64_t expected, const char* what) {
    double difference = double(actual) - double(expected);
    EXPECT_LE(std::abs(difference), double(total) * 0.01) << what;
  };
  near(LMemoryGetAvailableVirtualMemorySize(), Meminfo("MemFree") + Meminfo("Inactive"), "available");
  near(LMemoryGetTotalVirtualMemorySize(),
       Meminfo("MemFree") + Meminfo("Active") + Meminfo("Inactive") + Meminfo("Unevictable"), "total");
  near(LMemoryGetLargestFreeRegionSize(), Meminfo("MemFree"), "free");
  EXPECT_GT(LMemoryGetApplicationVirtualMemoryUsage(), 0u);
}

TEST(Memory, HeapArithmeticHandlesUnlimitedAndUnknownLimits) {
  LMemoryFigures f;
  f.nFree = 1000;
  f.nInactive = 500;
  f.nActive = 200;
  f.nProcessVirtual = 300;
  f.bDataLimitKnown = true;
  f.nDataLimit = UINT64_MAX;
  // Without a limit, free and inactive memory count: 1000 + 500 = 1500. The total adds the active
  // 200, giving 1700.
  EXPECT_EQ(_LMemoryFreeHeapFrom(f), 1500u) << "unlimited: the available memory";
  EXPECT_EQ(_LMemoryTotalHeapFrom(f), 1700u);
  // The limit is now the tighter bound: 800 less the 300 already mapped leaves 500, and the total
  // is the limit itself.
  f.nDataLimit = 800;
  EXPECT_EQ(_LMemoryFreeHeapFrom(f), 500u);
  EXPECT_EQ(_LMemoryTotalHeapFrom(f), 800u);
  // 100 less 300 must stop at 0 instead of wrapping to a huge unsigned number.
  f.nDataLimit = 100;
  EXPECT_EQ(_LMemoryFreeHeapFrom(f), 0u) << "a process already above its limit";
  f.bDataLimitKnown = false;
  EXPECT_EQ(_LMemoryFreeHeapFrom(f), UINT64_MAX);
  EXPECT_EQ(_LMemoryTotalHeapFrom(f), UINT64_MAX);
}

TEST(Memory, LargeArraysAreCheckedOnlyAboveTheThreshold) {
  pid_t child = fork();
  if (child == 0) {
    // A data limit no larger than what the process already maps leaves no free heap, so a
    // request above the threshold is refused before anything is allocated.
    LMemoryFigures figures;
    LReadMemoryFigures(figures);
    struct rlimit limit {};
    getrlimit(RLIMIT_DATA, &limit);
    // Only the soft limit is lowered, and only in this child.
    limit.rlim_cur = figures.nProcessVirtual;
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(3);
    if (LMemoryGetFreeHeapSize() != 0) _exit(1);
    // One byte above the threshold, so the free heap is consulted and the request refused.
    void* big = LMemoryLargeArrayNew(1000001);
    if (big != nullptr) _exit(2);
    _exit(0);
  }
  EXPECT_EQ(WaitExit(child), 0);
  // Exactly at the threshold, and in the parent, whose data limit was not lowered.
  void* exact = LMemoryLargeArrayNew(1000000);
  EXPECT_NE(exact, nullptr);
  LMemoryLargeArrayDelete(exact);
  LMemoryLargeArrayDelete(nullptr);
  void* block = LMemoryAlignedNew(64, 4096);
  EXPECT_NE(block, nullptr);
  LMemoryAlignedDelete(block);
}

TEST(Machine, ReportsArchitectureAndDescription) {
  char out[260];
  LMachineGetCPUArchitecture(out);
  // The command's output ends with a newline, which is cut off before comparing.
  EXPECT_EQ(std::string(out), RunCommand("uname -m").substr(0, RunCommand("uname -m").find('\n')));
  EXPECT_EQ(LIsOS64Bit(), std::string(out) == "x86_64");
  LMachineGetCPUDescription(out);
  std::string expected = RunCommand("sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1");
  // Where /proc/cpuinfo has no "model name" line the expected text is empty, and the description
  // must be empty too.
  EXPECT_EQ(std::string(out), expected.substr(0, expected.find('\n')));
  LMachineGetDeviceModel(out);
  LMachineGetDeviceManufacturer(out);
}

TEST(Text, HelpersFollowTheirRules) {
  // Only the common length is compared, so a text equals its own beginning.
  EXPECT_EQ(wstrcmp(L"abc", L"ab"), 0);
  EXPECT_EQ(wstrcmp(L"abc", L"abd"), -1);
  char out[260];
  LPrepareForMenuItem(out, "&Save&&Close\tCtrl+S");
  EXPECT_STREQ(out, "Save&Close");
  // The single '&' before the tab is dropped. Unlike the menu form, the display form keeps the tab
  // and what follows it.
  LPrepareForDisplay(out, "A&&B&\tC");
  EXPECT_STREQ(out, "A&B\tC");
  std::string longText(400, 'x');
  LPrepareForDisplay(out, longText.c_str());
  // 400 characters are cut to 259, which with the terminator fill the 260 bytes.
  EXPECT_EQ(std::strlen(out), 259u);
  // Start values that no version gives, so that a number left unset would show.
  int major = -1, minor = -1;
  EXPECT_TRUE(LParseBundleVersion("V 2.10", major, minor));
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 10);
  EXPECT_TRUE(LParseBundleVersion("3", major, minor));
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 0);
  // U+00E9 is one UTF-16 unit but two bytes in UTF-8, C3 A9.
  CFStringRef s = LMacNSStringFromUnicodeString(u"h\u00e9");
  char back[16];
  ASSERT_TRUE(CFStringGetCString(s, back, sizeof back, kCFStringEncodingUTF8));
  EXPECT_STREQ(back, "h\xC3\xA9");
  CFRelease(s);
  // Null text still gives a string object, of length 0, which has to be released like the others.
  s = LMacNSStringFromUnicodeString(nullptr);
  EXPECT_EQ(CFStringGetLength(s), 0);
  CFRelease(s);
}

TEST(Bundles, SplitsCommandLinesAndFindsTheExecutable) {
  char exe[260];
  LStringLongTemplate<char> args;
  ASSERT_TRUE(LSplitExecutableAndArguments(exe, args, "\"/a b/x\" -v"));
  EXPECT_STREQ(exe, "/a b/x");
  // After a quoted program the arguments keep their leading space; after an unquoted one, below,
  // the separating space is gone.
  EXPECT_STREQ(args.GetString(), " -v");
  ASSERT_TRUE(LSplitExecutableAndArguments(exe, args, "/bin/ls -l -a"));
  EXPECT_STREQ(exe, "/bin/ls");
  EXPECT_STREQ(args.GetString(), "-l -a");
  // Without a closing quote the rest of the text is the program, and the arguments of the previous
  // call are cleared.
  ASSERT_TRUE(LSplitExecutableAndArguments(exe, args, "\"unterminated"));
  EXPECT_STREQ(exe, "unterminated");
  EXPECT_TRUE(args.IsEmpty());
  EXPECT_FALSE(LSplitExecutableAndArguments(exe, args, ""));
  EXPECT_TRUE(LIsDotAppFile("/x/Tool.app"));
  EXPECT_FALSE(LIsDotAppFile("/x/Tool.apps"));
  TempFolder dir;
  // The executable is named differently from the bundle, in case as well, so it has to be found in
  // Contents/MacOS.
  dir.WriteFile("Tool.app/Contents/MacOS/tool", "#!");
  LExpandDotAppToPointToExecutable(exe, (dir / "Tool.app").c_str());
  EXPECT_EQ(std::string(exe), dir / "Tool.app/Contents/MacOS/tool");
  // exe still holds the previous path here; a bundle that does not exist must empty it.
  LExpandDotAppToPointToExecutable(exe, (dir / "None.app").c_str());
  EXPECT_STREQ(exe, "");
  EXPECT_FALSE(LIsApplicationBundled()) << "the test runs outside a bundle";
}

namespace {

std::vector<std::string> gLaunched;
// Stands in for the opener. It copies the arguments as strings, because argv is gone when the
// launch returns, and clears the list so that only the latest launch is seen.
bool RecordLaunch(const char* const* argv) {
  gLaunched.clear();
  for (; *argv != nullptr; ++argv) gLaunched.push_back(*argv);
  return true;
}

}  // namespace

TEST(Workspace, OpensFoldersWithAnArgumentVectorAndMakesURLs) {
  TempFolder dir;
  // A shell would split this file name at ';' and an option parser would take its start for a
  // switch; as a plain argument neither happens.
  dir.WriteFile("sub/-n; rm -rf x", "x");
  LSetWorkspaceLauncher(RecordLaunch);
  EXPECT_TRUE(LRevealInFinder((dir / "sub/-n; rm -rf x").c_str()));
  // The whole vector is compared: the opener and the containing folder, with nothing added.
  EXPECT_EQ(gLaunched, (std::vector<std::string>{kLWorkspaceOpener, dir / "sub"}));
  EXPECT_TRUE(LOpenFolder((dir / "sub").c_str()));
  EXPECT_EQ(gLaunched.at(1), dir / "sub");
  // The first name does not exist and the second does, which is enough to show the folder.
  const char* names[] = {"missing", "-n; rm -rf x"};
  EXPECT_TRUE(LOpenFolderAndSelectItems((dir / "sub").c_str(), names, 2));
  EXPECT_EQ(gLaunched.at(1), dir / "sub");
  EXPECT_FALSE(LOpenAddressBook());
  // The launcher is global to the process, so the default is put back for later tests.
  LSetWorkspaceLauncher(nullptr);

  CFURLRef url = LCreateNSURL("https://example.com/a?b=c");
  ASSERT_NE(url, nullptr);
  CFRelease(url);
  // A space is not allowed in a URL, so this text takes the escaping path.
  url = LCreateNSURL("https://example.com/a b");
  ASSERT_NE(url, nullptr) << "escaped and tried again";
  // Borrowed from the URL: it is not released here and must not be used after url is.
  CFStringRef text = CFURLGetString(url);
  char back[128];
  CFStringGetCString(text, back, sizeof back, kCFStringEncodingUTF8);
  EXPECT_STREQ(back, "https://example.com/a%20b");
  CFRelease(url);
  EXPECT_EQ(LCreateNSURL(nullptr), nullptr);
}

TEST(ValueHelpers, ConvertUnicodeFindNestedDictionariesAndFolders) {
  LStringLongTemplate<char> narrow;
  LUnicodeString(u"A\u00e9").GetString(narrow);
  EXPECT_STREQ(narrow.GetString(), "A\xC3\xA9");
  // One byte for 'A' and two for U+00E9; a counted terminator would make it 4.
  EXPECT_EQ(narrow.GetLength(), 3u) << "no terminator inside the text";
  LStringLongTemplate<wchar_t> wide;
  // This character takes two UTF-16 units, a surrogate pair, which must join into one wide
  // character.
  LUnicodeString(u"\U0001F600").GetString(wide);
  ASSERT_EQ(wide.GetLength(), 1u);
  EXPECT_EQ(wide.GetString()[0], L'\U0001F600');
  // narrow still holds the earlier text, so this also shows that a null source empties it.
  LUnicodeString(nullptr).GetString(narrow);
  EXPECT_TRUE(narrow.IsEmpty());

  CFStringRef innerKey = CFSTR("inner");
  CFStringRef textKey = CFSTR("text");
  CFDictionaryRef inner = CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
  const void* keys[] = {innerKey, textKey};
  const void* values[] = {inner, textKey};
  CFDictionaryRef outer = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
  // The dictionary retains its values without copying them, so the very same object must come
  // back. It is borrowed, and only the two dictionaries created here are released.
  EXPECT_EQ(LCFDictionary(outer).GetValueAsDictionary("inner"), inner);
  EXPECT_EQ(LCFDictionary(outer).GetValueAsDictionary("text"), nullptr) << "not a dictionary";
  EXPECT_EQ(LCFDictionary(outer).GetValueAsDictionary("missing"), nullptr);
  CFRelease(outer);
  CFRelease(inner);

  TempFolder dir;
  dir.WriteFile("file", "x");
  // Pairs a real folder and a plain file with the answer expected; the flag also tells CFURL
  // whether the path is a directory.
  for (const auto& [path, folder] : {std::pair{dir.Path(), true}, std::pair{dir / "file", false}}) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.c_str()), CFIndex(path.size()), folder);
    EXPECT_EQ(LCFURL(url).IsFolder(), folder) << path;
    CFRelease(url);
  }
  // A null URL is accepted and is no folder.
  EXPECT_FALSE(LCFURL(nullptr).IsFolder());
}
