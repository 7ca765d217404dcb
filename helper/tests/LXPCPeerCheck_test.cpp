// The peer check on live, exited and foreign processes, through their pidfds.
#include "helper/LXPCPeerCheck.h"
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// Goes through syscall() directly, with no flags. A negative result means the open failed;
// otherwise the caller owns the descriptor and has to close it.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

std::string SelfExecutable() {
  char path[PATH_MAX] = {};
  // readlink writes no terminator, so the length comes from its return value and the zeroed array
  // is only a buffer. A failure gives an empty path.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

TEST(PeerCheck, PidRange) {
  struct {
    long pid;
    long pidMax;
    // Both ends are excluded: with a maximum of 100000, pid 99999 passes while 0 and 100000 do
    // not.
    bool inRange;
  } cases[] = {
      {0, 100000, false},  {1, 100000, true},        {99999, 100000, true},     {100000, 100000, false},
      {-1, 100000, false}, {4194303, 4194304, true}, {4194304, 4194304, false},
  };
  for (const auto& c : cases) EXPECT_EQ(LXPCPidInRange(c.pid, c.pidMax), c.inRange) << c.pid << " of " << c.pidMax;
  EXPECT_GT(LXPCReadPidMax(), 1);
}

TEST(PeerCheck, TrustedExecutables) {
  TempFolder scratch("peercheck-");

  std::string dir = scratch.Path();
  std::string file = dir + "/program";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct {
    std::string path;
    mode_t mode;
    // The first three rows reuse one file, so they depend on running in order: 0755 passes, then
    // group write (0775) and write for others (0757) each refuse it. The folder has the accepted
    // mode 0755 and still fails.
    bool trusted;
  } cases[] = {
      {file, 0755, true},
      {file, 0775, false},
      {file, 0757, false},
      {dir, 0755, false},
      {"relative/program", 0, false},
      {dir + "/missing", 0, false},
  };
  for (const auto& c : cases) {
    // Mode 0 marks the rows whose path is not there to change.
    if (c.mode != 0) chmod(c.path.c_str(), c.mode);
    std::string why;
    EXPECT_EQ(LXPCIsTrustedExecutable(c.path.c_str(), &why), c.trusted) << c.path << " " << std::oct << c.mode;
    // A reason has to be given exactly when the path is refused.
    EXPECT_EQ(why.empty(), c.trusted) << why;
  }
}

class PeerCheckOnProcess : public ::testing::Test {
protected:
  void SetUp() override {
    self_ = SelfExecutable();
    pidfd_ = PidfdOpen(getpid());
    ASSERT_GE(pidfd_, 0);
  }
  void TearDown() override { close(pidfd_); }
  // These facts carry the fixture's own descriptor, so they are usable only until TearDown closes
  // it.
  LXPCPeerFacts Self() const { return {getpid(), geteuid(), pidfd_}; }

  std::string self_;
  int pidfd_ = -1;
};

TEST_F(PeerCheckOnProcess, VerdictsForALiveProcess) {
  LXPCPeerRequirement mine{{self_}, {}};
  LXPCPeerRequirement other{{"/bin/sh"}, {}};
  // The executable still matches here and the user id is one above the real one, so only the user
  // rule can refuse.
  LXPCPeerRequirement otherUser{{self_}, {geteuid() + 1}};
  LXPCPeerFacts self = Self();
  // Each variant starts as a copy of the accepted facts and changes a single field, which ties the
  // expected verdict to that field.
  LXPCPeerFacts noHandle = self;
  noHandle.nPidfd = -1;
  LXPCPeerFacts wrongPid = self;
  wrongPid.nPid = getppid();
  LXPCPeerFacts zeroPid = self;
  zeroPid.nPid = 0;
  struct {
    const char* what;
    const LXPCPeerRequirement& requirement;
    LXPCPeerFacts facts;
    LXPCPeerVerdict verdict;
  } cases[] = {
      {"allowed", mine, self, LXPCPeerVerdict::Accepted},
      {"other program", other, self, LXPCPeerVerdict::ExecutableNotAllowed},
      {"other user", otherUser, self, LXPCPeerVerdict::UserNotAllowed},
      {"no pidfd", mine, noHandle, LXPCPeerVerdict::NoProcessHandle},
      {"pid not the pidfd's", mine, wrongPid, LXPCPeerVerdict::IdentityMismatch},
      {"pid 0", mine, zeroPid, LXPCPeerVerdict::PidOutOfRange},
  };
  for (const auto& c : cases) {
    LXPCPeerReport report = LXPCCheckPeer(c.requirement, c.facts);
    EXPECT_EQ(report.eVerdict, c.verdict) << c.what << ": " << LXPCPeerVerdictText(report.eVerdict);
  }
  EXPECT_EQ(LXPCCheckPeer(mine, self).sExecutable, self_);
}

TEST_F(PeerCheckOnProcess, AnExitedProcessIsNeverTakenForWhoeverHasItsPidNow) {
  // The child runs this very program, so an identification by its bare pid and executable
  // would pass; through its pidfd it is known to be gone.
  LXPCPeerRequirement mine{{self_}, {}};
  pid_t child = fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The pidfd has to be opened before waitpid. Until it is reaped, the child keeps its pid even
  // after exiting, so the descriptor is bound to this child and no other process.
  int pidfd = PidfdOpen(child);
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  LXPCPeerReport report = LXPCCheckPeer(mine, {child, geteuid(), pidfd});
  close(pidfd);
  EXPECT_EQ(report.eVerdict, LXPCPeerVerdict::ProcessGone) << LXPCPeerVerdictText(report.eVerdict);
}

}  // namespace
