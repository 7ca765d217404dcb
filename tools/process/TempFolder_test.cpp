/*
 * Checks temporary folders, the scoped environment variable and the file text helpers against the
 * real file system and environment. Inner blocks end the objects' lifetimes on purpose, so that
 * what their destructors did can be checked right after the block.
 */
#include "tools/process/FileText.h"
#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace pelkin::process {
namespace {

TEST(TempFolderTest, IsPrivateAndGoesWithWhatItHolds) {
  std::string path;
  {
    TempFolder folder("process-test-");
    ASSERT_TRUE(folder.Made());
    path = folder.Path();
    EXPECT_NE(path.find("/process-test-"), std::string::npos) << path;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    folder.WriteFile("a/b/file.txt", "text");
    folder.MakeFolder("empty/inner");
    EXPECT_EQ(ReadWholeFile(folder / "a/b/file.txt"), "text");
    EXPECT_TRUE(PathExists(folder / "empty/inner"));
  }
  EXPECT_FALSE(PathExists(path));
}

TEST(TempFolderTest, KeptFolderStaysAndTwoFoldersDiffer) {
  std::string kept;
  {
    TempFolder first("process-test-");
    TempFolder second("process-test-");
    EXPECT_NE(first.Path(), second.Path());
    // Only the first folder is kept; the test then has to remove it itself.
    first.Keep();
    kept = first.Path();
  }
  EXPECT_TRUE(PathExists(kept));
  std::filesystem::remove_all(kept);
}

TEST(TempFolderTest, FollowsTmpdirAndReportsAFolderItCannotMake) {
  // Made before TMPDIR is changed, and it outlives the folders placed in it.
  TempFolder base("process-test-");
  {
    ScopedEnvironment tmpdir("TMPDIR", base.Path().c_str());
    TempFolder inside("inner-");
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(inside.Path().rfind(base.Path() + "/inner-", 0), 0u) << inside.Path();
  }
  TempFolder given("inner-", base.Path());
  EXPECT_EQ(given.Path().rfind(base.Path() + "/inner-", 0), 0u) << "a parent given wins over TMPDIR";
  {
    ScopedEnvironment relative("TMPDIR", "relative");
    TempFolder absolute("process-test-");
    EXPECT_EQ(absolute.Path().rfind("/tmp/process-test-", 0), 0u) << "a relative TMPDIR is not taken";
  }
  // The parent folder named here does not exist, and it is not created on the way: the result is
  // an empty path.
  ScopedEnvironment missing("TMPDIR", (base / "missing").c_str());
  TempFolder nowhere("inner-");
  EXPECT_FALSE(nowhere.Made());
  EXPECT_EQ(MakeTempFolder("inner-"), "");
}

TEST(ScopedEnvironmentTest, PutsBackWhatWasThere) {
  // Starts from a known state, so the last check can expect the variable to be absent again.
  unsetenv("PELKIN_SCOPED_TEST");
  {
    ScopedEnvironment set("PELKIN_SCOPED_TEST", "one");
    EXPECT_STREQ(std::getenv("PELKIN_SCOPED_TEST"), "one");
    {
      // Nested objects unwind in reverse order: the inner one restores `one`, then the outer one
      // restores the absence.
      ScopedEnvironment unset("PELKIN_SCOPED_TEST", nullptr);
      EXPECT_EQ(std::getenv("PELKIN_SCOPED_TEST"), nullptr);
    }
    EXPECT_STREQ(std::getenv("PELKIN_SCOPED_TEST"), "one");
  }
  EXPECT_EQ(std::getenv("PELKIN_SCOPED_TEST"), nullptr);
}

TEST(FileTextTest, CountsAndContainment) {
  // The matches counted start at 0 and 4; the one at 2 overlaps the first.
  EXPECT_EQ(CountOccurrences("abababa", "aba"), 2) << "occurrences do not overlap";
  EXPECT_EQ(CountOccurrences("abc", ""), 0);
  TempFolder folder("process-test-");
  EXPECT_TRUE(WriteWholeFile(folder / "f", "serving now"));
  EXPECT_TRUE(FileContains(folder / "f", "serving"));
  // A missing file gives false even for the empty text, which a search would find in any string.
  EXPECT_FALSE(FileContains(folder / "missing", ""));
  // Unlike TempFolder::WriteFile, WriteWholeFile does not make the folders on the way.
  EXPECT_FALSE(WriteWholeFile(folder / "no/such/folder/f", "x"));
}

}  // namespace
}  // namespace pelkin::process
