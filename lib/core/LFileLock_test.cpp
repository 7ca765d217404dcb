/*
 * Exercises the flock helpers under real contention, on files in a temporary folder made by the
 * test itself. The other holder is a second open of the same file, a thread that releases the lock
 * later, or a forked child whose exit code carries the verdict back to the parent. Where waiting
 * matters, the elapsed time is checked against loose bounds, which leave room for a slow machine.
 */
#include "lib/core/LFileLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include "tools/process/ChildProcess.h"
#include "tools/process/FileText.h"
#include "tools/process/TempFolder.h"
#include "lib/core/LFileText.h"

using namespace pelkin::process;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(FlockTimed, GivesUpAfterTheTimeOutAndTakesAFreeLockAtOnce) {
  TempFolder dir;
  WriteWholeFile(dir / "f", "x");
  int holder = open((dir / "f").c_str(), O_RDONLY);
  // Two separate opens give two open file descriptions, so their locks conflict even within one
  // process; a dup of holder would share its lock.
  int waiter = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto start = Clock::now();
  // The sleeps are 10, 20, 40 and 80 ms, and the last one is cut from 160 to the 150 ms left, 300
  // ms in all.
  EXPECT_EQ(flocktimed(waiter, LOCK_SH | LOCK_NB, 300), -1);
  long long took = MsSince(start);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 2000);
  flock(holder, LOCK_UN);
  EXPECT_EQ(flocktimed(waiter, LOCK_SH | LOCK_NB, 300), 0);
  close(holder);
  close(waiter);
}

TEST(FlockTimed, TriesOnceMoreWhenTheLastStepEnds) {
  // The lock is released between the last doubling step and the time-out: a last attempt at
  // the time-out must see it free.
  TempFolder dir;
  WriteWholeFile(dir / "f", "x");
  int holder = open((dir / "f").c_str(), O_RDONLY);
  int waiter = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // 2000 ms: attempts after 0, 63, 189, 441 and 945 ms, then a sleep to 1953 ms; the release
  // falls well inside that last sleep, so only a try after it can see the lock free.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    flock(holder, LOCK_UN);
  });
  EXPECT_EQ(flocktimed(waiter, LOCK_EX | LOCK_NB, 2000), 0);
  // Joined before holder is closed, because the thread still uses that descriptor number.
  release.join();
  close(holder);
  close(waiter);
}

TEST(LLockFile, MakesTheLckFileAndExcludesASecondHolderUntilReleased) {
  TempFolder dir;
  std::string data = dir / "x.dat";
  LLockFile first;
  ASSERT_TRUE(first.Lock(data.c_str()));
  EXPECT_TRUE(PathExists(dir / "x.lck"));
  pid_t child = RunInForkedChild([&] {
    LLockFile second;
    // Zero means the lock was refused. _exit skips destructors, so the child's copy of first does
    // not unlink the lock file the parent holds.
    _exit(second.Lock(data.c_str()) ? 1 : 0);
  });
  EXPECT_EQ(WaitForExitCode(child), 0) << "a second process got the lock while it was held";
  first.Unlock();
  EXPECT_FALSE(PathExists(dir / "x.lck"));
  child = RunInForkedChild([&] {
    LLockFile second;
    _exit(second.Lock(data.c_str()) ? 0 : 1);
  });
  EXPECT_EQ(WaitForExitCode(child), 0);
}

TEST(LLockFile, AFolderThatCannotHoldTheLockFileDoesNotBlock) {
  LLockFile lock;
  // open fails with ENOENT, which is no sign of another holder, so Lock returns true with nothing
  // held; IsHeld tells the two cases apart.
  EXPECT_TRUE(lock.Lock("/nonexistent-folder/x.dat"));
  EXPECT_FALSE(lock.IsHeld());
}

TEST(SharingTests, ReportABlockOnlyWhileAnExclusiveLockIsHeld) {
  TempFolder dir;
  std::string path = dir / "f";
  WriteWholeFile(path, "x");
  EXPECT_FALSE(LFile::TestFileShareWriteBlocked(path.c_str()));
  int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  EXPECT_TRUE(LFile::TestFileShareWriteBlocked(path.c_str()));
  EXPECT_TRUE(LFile::TestFileShareReadBlocked(path.c_str()));
  close(holder);
  EXPECT_FALSE(LFile::TestFileShareReadBlocked(path.c_str()));
  EXPECT_FALSE(LFile::TestFileShareReadBlocked((dir / "missing").c_str()));
}

TEST(LSaveText, GivesUpAfterHalfASecondWhileAnotherWriterHoldsTheFile) {
  TempFolder dir;
  std::string path = dir / "t.txt";
  WriteWholeFile(path, "old");
  int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  pid_t child = RunInForkedChild([&] {
    auto start = Clock::now();
    bool saved = LSaveText(path.c_str(), "new");
    long long took = MsSince(start);
    _exit(!saved && took >= 450 && took < 3000 ? 0 : 1);
  });
  EXPECT_EQ(WaitForExitCode(child), 0);
  EXPECT_EQ(ReadWholeFile(path), "old");
  close(holder);
}

TEST(LOpenLocked, AWaiterEndsUpOnTheFileThatReplacedTheOneItWaitedFor) {
  TempFolder dir;
  std::string path = dir / "f";
  WriteWholeFile(path, "one");
  int holder = LOpenLocked(path.c_str(), O_RDONLY, 0, LOCK_EX | LOCK_NB, 100);
  ASSERT_GE(holder, 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteWholeFile(dir / "g", "two");
    // The rename comes before the close that frees the lock, so the waiter can win the old inode
    // only after the path names the new file. The inode comparison then fails and it opens the
    // path again. In the other order it might return "one".
    rename((dir / "g").c_str(), path.c_str());
    close(holder);
  });
  int fd = LOpenLocked(path.c_str(), O_RDONLY, 0, LOCK_SH | LOCK_NB, 2000);
  writer.join();
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  EXPECT_EQ(read(fd, buffer, sizeof buffer - 1), 3);
  EXPECT_STREQ(buffer, "two");
  close(fd);
}
