// The run lock across processes: the probe takes it; the tests watch the file.
#include "lib/diagnostics/testdata/LDiagnosticsTestSupport.h"
#include "lib/diagnostics/LHangDetector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace {

const std::string kProbe = PELKIN_PROBE_PATH;

// lstat looks at the name itself, so a dangling link counts as existing. It says nothing about
// whether the file is locked.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

class RunLockTest : public testing::Test {
protected:
  // The variables must be set before a detector first builds its path, since GetPath keeps the
  // result. LOGNAME comes before USER, so "ann" fills the %s.
  void SetUp() override {
    setenv("XDG_CACHE_HOME", folder.Path().c_str(), 1);
    setenv("LOGNAME", "ann", 1);
    lockPath = folder.Path() + "/_PelkinESVADPlugin_rl_ann";
  }
  TempFolder folder;
  std::string lockPath;
};

// An empty LOGNAME counts as unset and gives way to USER; with neither, the name ends at the
// prefix. Each '/' becomes '_', so "../../x" gives ".._.._x" and stays in the folder.
TEST(RunLockPath, FromLogNameOrUser) {
  struct Case {
    const char* logName;
    const char* user;
    const char* expected;
  };
  const Case cases[] = {
      {"bob", "ann", "/t/_PelkinESVADPlugin_rl_bob"},           {"", "ann", "/t/_PelkinESVADPlugin_rl_ann"},
      {nullptr, "ann", "/t/_PelkinESVADPlugin_rl_ann"},         {nullptr, nullptr, "/t/_PelkinESVADPlugin_rl_"},
      {"../../x", nullptr, "/t/_PelkinESVADPlugin_rl_.._.._x"},
  };
  for (const Case& c : cases) {
    char out[260];
    LHangDetector::BuildPath(out, "/t", "_PelkinESVADPlugin_rl_%s", c.logName, c.user);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST_F(RunLockTest, SecondInstanceIsRefusedAndKillLeavesAStaleLock) {
  auto holder = LStartProbe(kProbe, {"lock"});
  // Waiting for the printed result makes sure that the lock is held before the file is read and
  // the second starter runs.
  ASSERT_EQ(holder->NextLine(), "16");
  std::ifstream content(lockPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(content)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 16u);
  int64_t seconds = 0;
  // The first eight bytes are the start time in seconds, low byte first; the copy reads them back
  // directly on a little-endian machine.
  std::memcpy(&seconds, bytes.data(), 8);
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(time(nullptr)), 60.0);

  Completed second = RunToEnd(kProbe, {"lock"});
  EXPECT_EQ(second.out, "-1\n");
  EXPECT_TRUE(Exists(lockPath)) << "a refused starter leaves the holder's file";

  kill(holder->Pid(), SIGKILL);
  // The kernel drops the flock once the killed process is gone, so the wait must come before the
  // next starter, which could otherwise still be refused.
  holder->Wait(kRunTimeout);
  holder.reset();
  EXPECT_TRUE(Exists(lockPath));
  // The starter that finds a stale lock removes it and takes none itself, hence 0 here and 16 only
  // for the run after it.
  EXPECT_EQ(RunToEnd(kProbe, {"lock"}).out, "0\n") << "a killed holder's lock is stale";
  EXPECT_FALSE(Exists(lockPath));
  Completed normal = RunToEnd(kProbe, {"lock"});
  EXPECT_EQ(normal.out, "16\n");
  EXPECT_FALSE(Exists(lockPath)) << "a normal exit removes the lock";
}

TEST_F(RunLockTest, FatalSignalLeavesTheLockAndTerminationRemovesIt) {
  {
    auto crashing = LStartProbe(kProbe, {"lock", "--fatal-handler"});
    ASSERT_EQ(crashing->NextLine(), "16");
    crashing->Write("s");
    int status = crashing->Wait(kRunTimeout);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 154) << status;
    EXPECT_TRUE(Exists(lockPath));
  }
  {
    auto crashing = LStartProbe(kProbe, {"lock"});
    ASSERT_EQ(crashing->NextLine(), "0");
    // The starter above got 0 and holds nothing, so this run can take the lock; its normal end
    // clears the path for the next step.
    ASSERT_EQ(RunToEnd(kProbe, {"lock"}).out, "16\n");
  }
  auto stopped = LStartProbe(kProbe, {"lock", "--term-handler"});
  ASSERT_EQ(stopped->NextLine(), "16");
  kill(stopped->Pid(), SIGTERM);
  int status = stopped->Wait(kRunTimeout);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Exists(lockPath));
  auto segv = LStartProbe(kProbe, {"lock"});
  ASSERT_EQ(segv->NextLine(), "16");
  segv->Write("s");
  status = segv->Wait(kRunTimeout);
  // By its signal, or under a sanitizer by the sanitizer's exit code.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Exists(lockPath)) << "a crash leaves the lock behind";
}

// A forked child shares the holder's descriptor, not its run: its normal exit leaves the
// parent's lock in place and held.
TEST_F(RunLockTest, AForkedChildLeavesItsParentsLock) {
  auto holder = LStartProbe(kProbe, {"lock"});
  ASSERT_EQ(holder->NextLine(), "16");
  holder->Write("f");
  ASSERT_EQ(holder->NextLine(), "child status 0");
  EXPECT_TRUE(Exists(lockPath));
  // The flock belongs to the open file that parent and child share, so the child closing its copy
  // does not release it. Its pid differs from nHolder, so it does not unlink the file either.
  EXPECT_EQ(RunToEnd(kProbe, {"lock"}).out, "-1\n");
  holder->CloseInput();
  EXPECT_EQ(holder->Wait(kRunTimeout), 0);
  EXPECT_FALSE(Exists(lockPath)) << "the holder's own exit removes it";
}

// Eight starters at once: exactly one holds the lock, every time.
TEST_F(RunLockTest, EightStartersGiveOneHolder) {
  constexpr int kTrials = 200;
  constexpr int kStarters = 8;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::vector<std::unique_ptr<ChildProcess>> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.push_back(LStartProbe(kProbe, {"lock"}));
    }
    int holders = 0, refused = 0;
    // All results are read before any input is closed: a holder that ended early would free the
    // path, and a later starter could also report 16.
    for (auto& starter : starters) {
      std::string result = starter->NextLine();
      holders += result == "16";
      refused += result == "-1";
    }
    ASSERT_EQ(holders, 1) << "trial " << trial;
    // A "0" counts as neither holder nor refusal, so a starter that took the live lock for a stale
    // one makes this sum fall short of 7.
    ASSERT_EQ(refused, kStarters - 1) << "trial " << trial;
    for (auto& starter : starters) starter->CloseInput();
    for (auto& starter : starters) starter->Wait(kRunTimeout);
    ASSERT_FALSE(Exists(lockPath)) << "trial " << trial;
  }
}

// In one process: a second Init drops the first lock and finds its own file stale; teardown
// never removes a file this object does not hold.
TEST_F(RunLockTest, InOneProcess) {
  LHangDetector detector("_PelkinESVADPlugin_rl_%s", "PelkinESVADPlugin");
  EXPECT_EQ(detector.Init(), 16);
  // Init first closes its old descriptor, which drops the lock but leaves the file. Linking then
  // fails on that file, which is found unlocked and removed, so the result is 0.
  EXPECT_EQ(detector.Init(), 0);
  EXPECT_FALSE(Exists(lockPath));
  {
    auto other = LStartProbe(kProbe, {"lock"});
    ASSERT_EQ(other->NextLine(), "16");
    LHangDetector refused("_PelkinESVADPlugin_rl_%s", "PelkinESVADPlugin");
    EXPECT_EQ(refused.Init(), -1);
    // The refused Init left nDescriptor at -1, so Release returns before it reaches the unlink of
    // the lock file.
    refused.Destroy();
    EXPECT_TRUE(Exists(lockPath)) << "the running instance's lock stays";
  }
}

}  // namespace
