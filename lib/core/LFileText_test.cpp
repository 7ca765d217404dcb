/*
 * Tests loading and saving of whole text files on real files in temporary folders. Tables of raw
 * bytes pin down how each loader treats marks and byte order, and round trips check that what is
 * saved loads back unchanged. The harder cases kill a writer at random moments or fill a small
 * file system, then require one complete version on disk and no temporary file after a failed
 * save. The full-disk test needs root and is skipped without it.
 */
#include "lib/core/LFileText.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <random>

#include "lib/core/LFile.h"
#include "tools/process/ChildProcess.h"
#include "tools/process/FileText.h"
#include "tools/process/TempFolder.h"

using namespace pelkin::process;

namespace {

// Builds the string byte by byte, so zero bytes are kept; a plain literal turned into a string
// would end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(char(v));
  return out;
}

std::string Load(bool (*loader)(const char*, LStringLongTemplate<char>&), const std::string& path) {
  LStringLongTemplate<char> text;
  EXPECT_TRUE(loader(path.c_str(), text)) << path;
  // The length is passed along, so a zero byte in a result would show up in the comparison instead
  // of ending it.
  return std::string(text.GetString(), text.GetLength());
}

// Removes the hidden temporary files that a killed writer leaves beside its target.
size_t RemoveLeftovers(const std::string& folder) {
  size_t removed = 0;
  DIR* dir = opendir(folder.c_str());
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Any hidden name longer than two characters counts, whatever its suffix, so this suits only
    // folders where the test keeps no hidden files of its own.
    if (name.size() > 2 && name[0] == '.' && name != "..") {
      unlink((folder + "/" + name).c_str());
      ++removed;
    }
  }
  closedir(dir);
  return removed;
}

}  // namespace

TEST(LLoadText, DecodesEachMarkAndEncoding) {
  struct Case {
    const char* what;
    bool (*loader)(const char*, LStringLongTemplate<char>&);
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"auto: UTF-16 BE mark", LLoadTextAutoChar, Bytes({0xFE, 0xFF, 0, 'A', 0, 'B'}), "AB"},
      {"auto: UTF-16 LE mark", LLoadTextAutoChar, Bytes({0xFF, 0xFE, 'A', 0, 0xE9, 0}), "A\xC3\xA9"},
      {"auto: UTF-8 mark removed", LLoadTextAutoChar, Bytes({0xEF, 0xBB, 0xBF, 'A'}), "A"},
      {"auto: a mark alone", LLoadTextAutoChar, Bytes({0xFF, 0xFE}), ""},
      {"auto: unmarked UTF-8 unchanged", LLoadTextAutoChar, "plain \xC3\xA9", "plain \xC3\xA9"},
      {"auto: two bytes of a UTF-8 mark are text", LLoadTextAutoChar, Bytes({0xEF, 0xBB}), Bytes({0xEF, 0xBB})},
      {"unicode: BE mark swaps", LLoadTextUnicode, Bytes({0xFE, 0xFF, 0x20, 0xAC}), "\xE2\x82\xAC"},
      {"unicode: no mark is LE", LLoadTextUnicode, Bytes({0xAC, 0x20}), "\xE2\x82\xAC"},
      {"utf16: a mark is a character", LLoadTextAsUTF16, Bytes({0xFF, 0xFE, 'A', 0}),
       "\xEF\xBB\xBF"
       "A"},
      {"utf16: an odd last byte is dropped", LLoadTextAsUTF16, Bytes({'A', 0, 'B'}), "A"},
      {"utf16: a surrogate pair", LLoadTextAsUTF16, Bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},
      {"bytes unchanged", LLoadText, Bytes({0xFF, 0xFE, 'x'}), Bytes({0xFF, 0xFE, 'x'})},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    WriteWholeFile(dir / "f", c.bytes);
    EXPECT_EQ(Load(c.loader, dir / "f"), c.text) << c.what;
  }
}

TEST(LLoadText, FailsOnAMissingFile) {
  // Starts with old text, so the emptiness check below proves that the failed load cleared it.
  LStringLongTemplate<char> text("stale");
  EXPECT_FALSE(LLoadText("/nonexistent/file", text));
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_FALSE(LLoadTextAutoChar("/nonexistent/file", text));
}

TEST(LLoadText, FailsAtOnceOnWhatIsNotARegularFile) {
  TempFolder dir;
  // Nobody writes to this pipe, so a loader that waited in open would hang the test. The folder in
  // the list can be opened for reading and is refused only because it is not a regular file.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const std::string& path : {dir / "pipe", dir.Path()}) {
    LStringLongTemplate<char> text("stale");
    EXPECT_FALSE(LLoadText(path.c_str(), text)) << path;
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_FALSE(LLoadTextAutoChar(path.c_str(), text)) << path;
  }
}

TEST(LSaveText, RoundTripsByteForByteInEveryEncoding) {
  TempFolder dir;
  std::string path = dir / "t.txt";
  // Holds a CR LF pair and characters of one to four UTF-8 bytes. The four-byte one becomes a
  // surrogate pair in UTF-16.
  std::string text = "line one\r\nA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 end";
  ASSERT_TRUE(LSaveText(path.c_str(), text.c_str()));
  EXPECT_EQ(ReadWholeFile(path), text);
  EXPECT_EQ(Load(LLoadText, path), text);
  EXPECT_EQ(Load(LLoadSharedText, path), text);
  EXPECT_EQ(Load(LLoadTextAutoChar, path), text);

  ASSERT_TRUE(LSaveTextAsUnicodeBOM(path.c_str(), text.c_str()));
  EXPECT_EQ(Load(LLoadTextUnicode, path), text);
  EXPECT_EQ(Load(LLoadTextAutoChar, path), text);

  ASSERT_TRUE(LSaveTextAsUnicodeBOM(path.c_str(), "A\xC3\xA9"));
  // A round trip would also pass if saver and loader shared the same mistake, so the bytes on disk
  // are compared directly.
  EXPECT_EQ(ReadWholeFile(path), Bytes({0xFF, 0xFE, 'A', 0, 0xE9, 0}));
}

TEST(LSaveText, MarksTheFileAsUTF8AndKeepsItsMode) {
  TempFolder dir;
  std::string path = dir / "t.txt";
  WriteWholeFile(path, "old");
  // With the usual umask of 022 a new file would get 0644, so 0640 afterwards shows that the mode
  // came from the old file.
  chmod(path.c_str(), 0640);
  ASSERT_TRUE(LSaveText(path.c_str(), "new"));
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char value[64] = {};
  // getxattr adds no terminator; the zeroed array and the byte held back provide it.
  ssize_t n = getxattr(path.c_str(), kLTextEncodingAttribute, value, sizeof value - 1);
  // Comes after the mode check, so that part is tested even where attributes are not supported.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes on this file system";
  EXPECT_STREQ(value, kLTextEncodingUTF8Value);
}

TEST(LSaveText, KeepsALinkAndReplacesItsTarget) {
  TempFolder dir;
  WriteWholeFile(dir / "target", "old");
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  ASSERT_TRUE(LSaveText((dir / "link").c_str(), "new"));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether the link
  // survived.
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadWholeFile(dir / "target"), "new");
}

TEST(LSaveText, AppendsAtTheEnd) {
  TempFolder dir;
  std::string path = dir / "log";
  ASSERT_TRUE(LSaveAppendText(path.c_str(), "a"));
  ASSERT_TRUE(LSaveAppendText(path.c_str(), "b"));
  EXPECT_EQ(ReadWholeFile(path), "ab");
}

TEST(LSaveText, ReportsAFolderItCannotWriteIn) {
  EXPECT_FALSE(LSaveText("/nonexistent/folder/t.txt", "x"));
  EXPECT_FALSE(LSaveTextAsUnicodeBOM("/nonexistent/folder/t.txt", "x"));
}

// A writer killed at random moments leaves one complete version: the old one or a new one.
class LSaveTextKilled : public testing::TestWithParam<size_t> {};

TEST_P(LSaveTextKilled, AlwaysLeavesOneCompleteVersion) {
  const size_t size = GetParam();
  constexpr int kTrials = 1000;
  TempFolder dir;
  std::string path = dir / "t.txt";
  ASSERT_TRUE(LSaveText(path.c_str(), std::string(size, 'a').c_str()));
  // The fixed seed gives the same sequence of delays in each run, though where a kill lands still
  // depends on timing.
  std::mt19937 random(12345);
  // Spread the kills over the time one save takes, and a little beyond.
  int maxDelayUs = size > 100000 ? 40000 : 3000;
  int complete = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    pid_t child = RunInForkedChild([&] {
      // Saves without end, so only the kill stops the child. The letters run from 'b' to 'z' and
      // then repeat; each version is a single letter, and neighbouring versions differ, so a
      // mixture shows.
      for (int i = 0;; ++i) {
        std::string version(size, char('b' + i % 25));
        LSaveText(path.c_str(), version.c_str());
      }
    });
    usleep(useconds_t(std::uniform_int_distribution<int>(0, maxDelayUs)(random)));
    kill(child, SIGKILL);
    // Waits until the child is gone, so nothing can write while the file is read and the leftovers
    // are removed.
    WaitForExitCode(child);
    std::string content = ReadWholeFile(path);
    // The size catches a cut file, the search catches a second letter. The size is tested first,
    // so content[0] is not looked at when the file is empty.
    bool whole = content.size() == size && content.find_first_not_of(content[0]) == std::string::npos;
    ASSERT_TRUE(whole) << "trial " << trial << ": " << content.size() << " bytes, mixed versions";
    ++complete;
    // Clears what this kill left, so that temporary files do not pile up over the trials.
    RemoveLeftovers(dir.Path());
  }
  EXPECT_EQ(complete, kTrials);
}

// The small size uses delays up to 3000 microseconds, the 1 MiB size up to 40000.
INSTANTIATE_TEST_SUITE_P(Sizes, LSaveTextKilled, testing::Values(size_t(1024), size_t(1024 * 1024)));

// A small tmpfs that fills up: every save fails with its error and the old file stays.
class FullFileSystem : public testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, which is why
    // bMounted records whether there is anything to unmount.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    sMount = dir / "full";
    mkdir(sMount.c_str(), 0755);
    if (mount("tmpfs", sMount.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    bMounted = true;
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the mount is detached before dir goes
    // away.
    if (bMounted) umount2(sMount.c_str(), MNT_DETACH);
  }
  TempFolder dir;
  std::string sMount;
  bool bMounted = false;
};

TEST_F(FullFileSystem, EverySaveFailsAndLeavesTheOldFile) {
  std::string path = sMount + "/t.txt";
  std::string old(8 * 1024, 'o');
  // 8 KiB fits into the 64 KiB file system; the 256 KiB text below cannot, even with nothing else
  // stored there.
  ASSERT_TRUE(LSaveText(path.c_str(), old.c_str()));
  std::string big(256 * 1024, 'n');
  errno = 0;
  EXPECT_FALSE(LSaveText(path.c_str(), big.c_str()));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(LSaveTextAsUnicodeBOM(path.c_str(), big.c_str()));
  EXPECT_EQ(ReadWholeFile(path), old);
  // Zero removed is the real check here: the failed saves must have deleted their own temporary
  // files.
  EXPECT_EQ(RemoveLeftovers(sMount), 0u) << "a failed save left its temporary file";
  // Copies until the space runs out: each one either arrives whole or is not there at all.
  int failed = 0;
  // Ten copies and the original would need 88 KiB, more than the 64 KiB there are, so at least one
  // copy must fail.
  for (int i = 0; i < 10; ++i) {
    std::string copy = sMount + "/copy" + std::to_string(i);
    if (LFile::CopyFile(path.c_str(), copy.c_str())) {
      EXPECT_EQ(ReadWholeFile(copy), old);
    } else {
      ++failed;
      EXPECT_FALSE(PathExists(copy));
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(ReadWholeFile(path), old);
  // Kept until after the last comparison with old, because appending works in place and may leave
  // part of the new text in the file.
  EXPECT_FALSE(LSaveAppendText(path.c_str(), big.c_str()));
  EXPECT_EQ(RemoveLeftovers(sMount), 0u) << "a failed copy left its temporary file";
}
