/*
 * Checks the opening and reading calls against real entries on disk and against /proc. The fixture
 * builds the same set of entries for each test. A table runs the different kinds through
 * LReadUntrustedFile, and two further tests look at the bound itself, once for a file of known
 * size and once for one whose reported size says nothing.
 */
#include "lib/core/LFileUntrusted.h"

#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using pelkin::process::TempFolder;

class UntrustedFile : public ::testing::Test {
protected:
  void SetUp() override {
    // Five bytes, a length the test of the inclusive bound relies on.
    folder.WriteFile("small", "hello");
    ASSERT_EQ(::symlink((folder / "small").c_str(), (folder / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    folder.MakeFolder("folder");
    // A terabyte that takes no room: only its size is ever looked at.
    int fd = ::open((folder / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1LL << 40), 0);
    ::close(fd);
  }
  TempFolder folder;
};

TEST_F(UntrustedFile, RefusesEverythingButABoundedRegularFileWithoutBlocking) {
  struct Case {
    const char* name;
    bool follow;
    LUntrustedFileError expected;
  };
  const Case cases[] = {
      {"small", false, LUntrustedFileError::None},
      {"link", false, LUntrustedFileError::Link},
      {"link", true, LUntrustedFileError::None},
      {"fifo", false, LUntrustedFileError::NotRegular},  // would block a plain open
      {"folder", false, LUntrustedFileError::NotRegular},
      {"sparse", false, LUntrustedFileError::TooLarge},
      {"absent", false, LUntrustedFileError::Missing},
      {"small/below", false, LUntrustedFileError::Missing},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    LUntrustedFileOptions options;
    options.bFollowLinks = c.follow;
    EXPECT_EQ(LReadUntrustedFile(AT_FDCWD, (folder / c.name).c_str(), 1024, &bytes, options), c.expected)
        << c.name << (c.follow ? " (following links)" : "");
    if (c.expected == LUntrustedFileError::None) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello") << c.name;
    }
  }
}

TEST_F(UntrustedFile, TheBoundIsInclusiveAndRelativePathsUseTheFolder) {
  // O_PATH gives a descriptor that cannot be read but still serves as the starting folder of
  // openat.
  int dirfd = ::open(folder.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  std::vector<uint8_t> bytes;
  // A size of 5 is not above 5; the sixth byte of the buffer stays unused and the next read
  // returns 0.
  EXPECT_EQ(LReadUntrustedFile(dirfd, "small", 5, &bytes), LUntrustedFileError::None);
  EXPECT_EQ(bytes.size(), 5u);
  // Here 5 > 4 already fails on the fstat size, before any read.
  EXPECT_EQ(LReadUntrustedFile(dirfd, "small", 4, &bytes), LUntrustedFileError::TooLarge);
  ::close(dirfd);
}

TEST_F(UntrustedFile, AFileThatGrowsPastTheBoundWhileReadIsRefused) {
  // /proc files report size 0 and deliver more: the bound must hold against what is read.
  std::vector<uint8_t> bytes;
  EXPECT_EQ(LReadUntrustedFile(AT_FDCWD, "/proc/self/maps", 16, &bytes), LUntrustedFileError::TooLarge);
  // The same file passes under 1 MiB: the buffer can grow from 1 byte to 4098, then 12292 and
  // onward, until a read returns 0.
  EXPECT_EQ(LReadUntrustedFile(AT_FDCWD, "/proc/self/maps", 1 << 20, &bytes), LUntrustedFileError::None);
  EXPECT_GT(bytes.size(), 16u);
}

}  // namespace
