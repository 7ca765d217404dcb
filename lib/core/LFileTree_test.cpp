#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>

#include "lib/core/LFile.h"
#include "tools/process/ChildProcess.h"
#include "tools/process/FileText.h"
#include "tools/process/TempFolder.h"
#include "lib/core/LFileProgress.h"

using namespace pelkin::process;
namespace fs = std::filesystem;

namespace {

// Process object for the tests: it asks for a stop after a set number of questions and never
// really waits.
struct StopAfter final : public LProcessInterface {
  explicit StopAfter(int n) : nLeft(n) {}
  // StopAfter(3) answers no three times and yes the fourth time. The count is then -1, so later
  // answers are no again. Starting at 0 stops at the first question, and -1 never stops.
  bool IsToStop() override { return nLeft >= 0 && nLeft-- == 0; }
  bool ProcessWait(unsigned) override { return false; }
  int ProcessWaitSignal(LSignalObjectRef, unsigned) override { return kLWaitTimedOut; }
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup&, unsigned) override { return kLWaitTimedOut; }
  // Keeps the highest value, so a test can check afterwards that progress reached 1.0.
  void SetProgress(double f) override { fMax = std::max(fMax, f); }
  int nLeft;
  double fMax = 0;
};

// Permission bits as octal text without a leading zero, such as "640". lstat is used so that a
// link would show its own mode and not its target's. A missing path gives "0", because st stays
// zeroed.
std::string Mode(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  char text[8];
  snprintf(text, sizeof text, "%o", unsigned(st.st_mode & 07777));
  return text;
}

// A tree whose links lead to a folder and a file outside it, and round in loops.
class TreeWithLinks : public testing::Test {
protected:
  void SetUp() override {
    dir.WriteFile("outside/keep.txt", "outside data");
    dir.WriteFile("outside/deeper/keep2.txt", "more");
    // Modes other than 777, so that a change of mode leaking through a link would be noticed.
    chmod((dir / "outside/keep.txt").c_str(), 0640);
    chmod((dir / "outside").c_str(), 0750);
    // Five bytes here and three in the sub-folder: the size test relies on these lengths.
    dir.WriteFile("tree/a.txt", "12345");
    dir.WriteFile("tree/sub/b.txt", "123");
    symlink((dir / "outside").c_str(), (dir / "tree/sub/to-folder").c_str());
    symlink((dir / "outside/keep.txt").c_str(), (dir / "tree/to-file").c_str());
    // One loop is relative and one absolute, so a walk that followed links would go round through
    // either.
    symlink("..", (dir / "tree/sub/loop-up").c_str());
    symlink((dir / "tree").c_str(), (dir / "tree/sub/loop-root").c_str());
    tree = dir / "tree";
  }
  // Checks contents and modes together, since an operation that strayed outside could delete,
  // overwrite or merely change permissions.
  void ExpectOutsideUnchanged() {
    EXPECT_EQ(ReadWholeFile(dir / "outside/keep.txt"), "outside data");
    EXPECT_EQ(ReadWholeFile(dir / "outside/deeper/keep2.txt"), "more");
    EXPECT_EQ(Mode(dir / "outside/keep.txt"), "640");
    EXPECT_EQ(Mode(dir / "outside"), "750");
  }
  TempFolder dir;
  std::string tree;
};

}  // namespace

TEST_F(TreeWithLinks, SizeCountsOnlyTheTreesOwnFiles) {
  // 5 + 3 bytes. Following to-file would add the 12 bytes of "outside data". Without recursion
  // only a.txt counts.
  EXPECT_EQ(LFile::GetFolderSizeBytes(tree.c_str(), true), 8u);
  EXPECT_EQ(LFile::GetFolderSizeBytes(tree.c_str(), false), 5u);
}

TEST_F(TreeWithLinks, AllAccessChangesTheTreeAndNothingOutside) {
  EXPECT_TRUE(LFile::SetFolderSecurityAllAccess(tree.c_str()));
  EXPECT_EQ(Mode(tree + "/sub/b.txt"), "777");
  EXPECT_EQ(Mode(tree + "/sub"), "777");
  ExpectOutsideUnchanged();
  // A link given as the root itself is refused, although it leads to a real folder.
  EXPECT_FALSE(LFile::SetFolderSecurityAllAccess((tree + "/sub/to-folder").c_str()));
  ExpectOutsideUnchanged();
}

TEST_F(TreeWithLinks, CopyCopiesLinksAsLinks) {
  std::string copy = dir / "copy";
  EXPECT_TRUE(LFile::CopyFolderFiles(tree.c_str(), copy.c_str()));
  EXPECT_EQ(ReadWholeFile(copy + "/sub/b.txt"), "123");
  EXPECT_TRUE(fs::is_symlink(copy + "/sub/to-folder"));
  // The text of the link is compared, not where it leads: a relative target has to arrive
  // unchanged.
  EXPECT_EQ(fs::read_symlink(copy + "/sub/loop-up"), "..");
  EXPECT_TRUE(fs::is_symlink(copy + "/to-file"));
  ExpectOutsideUnchanged();
}

// The destination is created before the walk starts, so the walk meets it inside tree/sub. Without
// the skip by device and inode it would copy the copy into itself, level after level, up to the
// depth limit.
TEST_F(TreeWithLinks, CopyIntoItsOwnSubFolderEnds) {
  std::string inside = tree + "/sub/copy";
  EXPECT_TRUE(LFile::CopyFolderFiles(tree.c_str(), inside.c_str()));
  EXPECT_EQ(ReadWholeFile(inside + "/a.txt"), "12345");
  // The destination's own entry must be absent from the copy, while its siblings are present.
  EXPECT_FALSE(PathExists(inside + "/sub/copy"));
}

TEST_F(TreeWithLinks, DeleteRemovesTheTreeAndNothingOutside) {
  using Delete = bool (*)(const std::string&);
  // Each way of deleting is wrapped to the same signature, so that one loop can put them all
  // through the same checks.
  const std::pair<const char*, Delete> ways[] = {
      {"DeleteFolderTree", [](const std::string& p) { return LFile::DeleteFolderTree(p.c_str()); }},
      {"DeleteFolderTreeAlways", [](const std::string& p) { return LFile::DeleteFolderTreeAlways(p.c_str()); }},
      {"DeleteFolderTree(timeout)", [](const std::string& p) { return LFile::DeleteFolderTree(p.c_str(), 100u); }},
      {"DeleteFolderTree(process)",
       [](const std::string& p) {
         LProcessInterfaceVoid process;
         // This form returns a code and not a bool; 0 is success.
         return LFile::DeleteFolderTree(process, p.c_str(), 0) == 0;
       }},
  };
  for (const auto& [name, remove] : ways) {
    std::string copy = dir / "copy";
    // Each way needs a fresh copy, since the one before has deleted its own. ASSERT stops here,
    // because deleting a missing tree would prove nothing.
    ASSERT_TRUE(LFile::CopyFolderFiles(tree.c_str(), copy.c_str()));
    EXPECT_TRUE(remove(copy)) << name;
    EXPECT_FALSE(PathExists(copy)) << name;
    ExpectOutsideUnchanged();
  }
  // A link given as the tree itself is not followed.
  std::string link = dir / "link-to-outside";
  symlink((dir / "outside").c_str(), link.c_str());
  // With a slash at the end the kernel would resolve the link to its target, so these spellings
  // test that the slashes are removed first.
  for (const std::string& given : {link, link + "/", link + "//"}) {
    EXPECT_FALSE(LFile::DeleteFolderTree(given.c_str())) << given;
    EXPECT_FALSE(LFile::DeleteFolderTreeAlways(given.c_str())) << given;
    EXPECT_FALSE(LFile::DeleteFolderAndFiles(given.c_str())) << given;
    LProcessInterfaceVoid process;
    EXPECT_EQ(LFile::DeleteFolderTree(process, given.c_str(), 0), 2) << given;
    EXPECT_FALSE(LFile::SetFolderSecurityAllAccess(given.c_str())) << given;
    EXPECT_EQ(LFile::GetFolderSizeBytes(given.c_str(), true), 0u) << given;
    ExpectOutsideUnchanged();
  }
}

TEST(LFileCopyFile, KeepsDataModeTimesAttributesAndLinks) {
  TempFolder dir;
  std::string source = dir / "s.bin";
  std::string bytes(300000, 'x');
  // A zero byte in the middle shows that the contents are handled as bytes and not as text that
  // ends there.
  bytes[1234] = 0;
  WriteWholeFile(source, bytes);
  chmod(source.c_str(), 0751);
  // The temporary folder's file system may not support user attributes; the result decides whether
  // they are checked later.
  bool xattrs = setxattr(source.c_str(), "user.test", "v1", 2, 0) == 0;
  // Access and modification times differ in both seconds and nanoseconds, so swapping or rounding
  // them would show.
  struct timespec times[2] = {{1000000, 111}, {2000000, 222}};
  utimensat(AT_FDCWD, source.c_str(), times, 0);
  std::string copy = dir / "d.bin";
  // The destination exists already, so the copy has to replace it, not just create it.
  WriteWholeFile(copy, "previous");
  ASSERT_TRUE(LFile::CopyFile(source.c_str(), copy.c_str()));
  EXPECT_EQ(ReadWholeFile(copy), bytes);
  EXPECT_EQ(Mode(copy), "751");
  struct stat st {};
  stat(copy.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222);
  if (xattrs) {
    // The value is stored without a terminator and its length is 2; the zeroed buffer makes it a
    // valid string for the comparison.
    char value[8] = {};
    EXPECT_EQ(getxattr(copy.c_str(), "user.test", value, sizeof value), 2);
    EXPECT_STREQ(value, "v1");
  }
  symlink("s.bin", (dir / "link").c_str());
  ASSERT_TRUE(LFile::CopyFile((dir / "link").c_str(), (dir / "link2").c_str()));
  EXPECT_EQ(fs::read_symlink(dir / "link2"), "s.bin");
  EXPECT_FALSE(LFile::CopyFile((dir / "missing").c_str(), (dir / "x").c_str()));
  // A failed copy must not leave an empty destination behind.
  EXPECT_FALSE(PathExists(dir / "x"));
  // CopyFile does not create missing parent folders.
  EXPECT_FALSE(LFile::CopyFile(source.c_str(), (dir / "no/such/folder/x").c_str()));
}

TEST(FolderIterator, MatchesPatternsIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Covers the edges: "*" also matches an empty name, "?" needs exactly one character, and an
  // empty pattern does not match "a". "*x" against a row of x ending in y makes the matcher try
  // each x before it gives up.
  const Case cases[] = {
      {"*.TXT", "notes.txt", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*x", "xxxxxxxxy", false},
      {"**", "anything", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LFile::FolderIterator::MatchPattern(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
  TempFolder dir;
  dir.WriteFile("notes.txt", "");
  dir.WriteFile("other.dat", "");
  dir.MakeFolder("__MACOSX");
  // This folder's name would match "*.TXT" too, so the later check that there is no second match
  // depends on its being left out.
  dir.MakeFolder("__MACOSX.txt");
  std::vector<std::string> seen;
  for (LFile::FolderIterator it(dir.Path().c_str(), "*"); it.IsValid(); it.Next()) {
    seen.push_back(it.GetFileName());
  }
  // A folder is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"notes.txt", "other.dat"}));
  LFile::FolderIterator txt(dir.Path().c_str(), "*.TXT");
  ASSERT_TRUE(txt.IsValid());
  EXPECT_STREQ(txt.GetFileName(), "notes.txt");
  // Next returns false once no further entry matches.
  EXPECT_FALSE(txt.Next());
  // Given the path of a file and not of a folder, this iterator yields just that file.
  LFile::FolderIteratorAllFiles single((dir / "other.dat").c_str());
  ASSERT_TRUE(single.IsValid());
  EXPECT_STREQ(single.GetFileName(), "other.dat");
  EXPECT_FALSE(single.Next());
  LFile::FolderIterator none((dir / "missing").c_str(), "*");
  EXPECT_FALSE(none.IsValid());
}

TEST(CreateFolderTree, MakesParentsAndIsFalseForAnExistingFolder) {
  TempFolder dir;
  EXPECT_TRUE(LFile::CreateFolderTree((dir / "a/b/c").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // The second call finds the folder in place and is false, so callers cannot read false as "the
  // folder is missing".
  EXPECT_FALSE(LFile::CreateFolderTree((dir / "a/b/c").c_str()));
}

TEST(DeleteOldFiles, KeepsFilesBornRecentlyWhateverTheirModificationTime) {
  TempFolder dir;
  dir.WriteFile("fresh.log", "x");
  dir.WriteFile("keep.dat", "x");
  // 1000 seconds after the epoch, far beyond the one-day limit. utimensat cannot move the birth
  // time, which stays at the moment the test made the file.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, (dir / "fresh.log").c_str(), old, 0);
  struct statx sx {};
  statx(AT_FDCWD, (dir / "fresh.log").c_str(), 0, STATX_BTIME, &sx);
  LFile::DeleteOldFiles(dir.Path().c_str(), "*.log", 1);
  // Asks the file system the same question as the code under test, since the right outcome depends
  // on whether birth times are recorded.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    EXPECT_TRUE(PathExists(dir / "fresh.log")) << "aged by modification despite a birth time";
  } else {
    EXPECT_FALSE(PathExists(dir / "fresh.log")) << "no birth time: aged by modification";
  }
  // Does not match the pattern, so it stays in both cases.
  EXPECT_TRUE(PathExists(dir / "keep.dat"));
}

TEST(ProcessCopyFile, CopiesWithProgressAndLeavesTheDestinationOnAStop) {
  TempFolder dir;
  std::string source = dir / "s";
  std::string destination = dir / "d";
  // Ten full chunks and a short last one of 5 bytes, so the copy is long enough to be stopped
  // partway and also has to handle an incomplete chunk.
  std::string bytes(10 * kLProcessCopyChunk + 5, 'n');
  WriteWholeFile(source, bytes);
  struct timespec times[2] = {{5000, 0}, {7000, 999}};
  utimensat(AT_FDCWD, source.c_str(), times, 0);
  WriteWholeFile(destination, "previous contents");
  StopAfter stop(3);
  EXPECT_EQ(Process(stop, LProcessCopyFile{source.c_str(), destination.c_str()}), 1);
  // The stopped copy must not have touched the old contents.
  EXPECT_EQ(ReadWholeFile(destination), "previous contents");
  StopAfter never(-1);
  EXPECT_EQ(Process(never, LProcessCopyFile{source.c_str(), destination.c_str()}), 0);
  EXPECT_EQ(ReadWholeFile(destination), bytes);
  EXPECT_DOUBLE_EQ(never.fMax, 1.0);
  struct stat st {};
  stat(destination.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 7000);
  // A missing destination folder and a missing source are both reported as 2; the check after them
  // shows that the good copy survived.
  EXPECT_EQ(Process(never, LProcessCopyFile{source.c_str(), (dir / "none/d").c_str()}), 2);
  EXPECT_EQ(Process(never, LProcessCopyFile{(dir / "missing").c_str(), destination.c_str()}), 2);
  EXPECT_EQ(ReadWholeFile(destination), bytes);
  size_t entries = 0;
  // Temporary copies have names starting with a dot; each such name adds 1 to the count, which
  // must stay 0.
  for (auto& e : fs::directory_iterator(dir.Path())) entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0u) << "a temporary copy was left behind";
}

TEST(ProcessCopyFolder, CopiesTheTreeAndStopsOnRequest) {
  TempFolder dir;
  dir.WriteFile("src/a", "1");
  dir.WriteFile("src/sub/b", "2");
  dir.WriteFile("src/sub/deeper/c", "3");
  StopAfter never(-1);
  EXPECT_EQ(Process(never, LProcessCopyFolder{(dir / "src").c_str(), (dir / "dst").c_str()}), 0);
  EXPECT_EQ(ReadWholeFile(dir / "dst/sub/deeper/c"), "3");
  EXPECT_DOUBLE_EQ(never.fMax, 1.0);
  // Stops at the very first question, whereas the run above never stops and reaches full progress.
  StopAfter stop(0);
  EXPECT_EQ(Process(stop, LProcessCopyFolder{(dir / "src").c_str(), (dir / "dst2").c_str()}), 1);
  EXPECT_EQ(Process(never, LProcessCopyFolder{(dir / "none").c_str(), (dir / "dst3").c_str()}), 2);
}

TEST(ProcessGetFilePaths, FiltersByExtensionAndHiddenness) {
  TempFolder dir;
  dir.WriteFile("a.WAV", "");
  dir.WriteFile("b.txt", "");
  dir.WriteFile(".hidden.wav", "");
  dir.WriteFile("sub/c.wav", "");
  dir.WriteFile("__MACOSX/d.wav", "");
  // The list of extensions ends with a null pointer.
  const char* wav[] = {".wav", nullptr};
  auto collect = [&](bool hidden) {
    LFileProcessGetFilePathsFromSubFolders job{dir.Path().c_str(), LStringListRefTemplate<char>(wav), hidden, {}};
    StopAfter never(-1);
    EXPECT_EQ(Process(never, job), 0);
    std::vector<std::string> names;
    for (size_t i = 0; i < job.lResult.GetCount(); ++i) {
      // Cuts off the folder's path and the slash after it, so that the expected names do not
      // depend on where the temporary folder lies.
      names.push_back(std::string(job.lResult.Get(i)).substr(dir.Path().size() + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // ".WAV" counts as ".wav", and sub-folders are searched. The dot file and the contents of
  // __MACOSX appear only when hidden entries are asked for.
  EXPECT_EQ(collect(false), (std::vector<std::string>{"a.WAV", "sub/c.wav"}));
  EXPECT_EQ(collect(true), (std::vector<std::string>{".hidden.wav", "__MACOSX/d.wav", "a.WAV", "sub/c.wav"}));
}

TEST(DeleteFolderContents, DeletesOnlyWhatIsOldEnoughAndStops) {
  TempFolder dir;
  dir.WriteFile("f/old", "x");
  dir.WriteFile("f/new", "x");
  dir.WriteFile("f/sub/old2", "x");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // Two files are made old while f/new keeps its present time, so the limit of 3600 separates
  // them.
  utimensat(AT_FDCWD, (dir / "f/old").c_str(), old, 0);
  utimensat(AT_FDCWD, (dir / "f/sub/old2").c_str(), old, 0);
  StopAfter stop(0);
  EXPECT_EQ(LFile::DeleteFolderContents(stop, (dir / "f").c_str(), 3600), 1);
  // The stop came at the first question, so even a file that is old enough is still there.
  EXPECT_TRUE(PathExists(dir / "f/old"));
  StopAfter never(-1);
  EXPECT_EQ(LFile::DeleteFolderContents(never, (dir / "f").c_str(), 3600), 0);
  EXPECT_FALSE(PathExists(dir / "f/old"));
  // The sub-folder goes as well once the old file in it has been deleted.
  EXPECT_FALSE(PathExists(dir / "f/sub"));
  EXPECT_TRUE(PathExists(dir / "f/new"));
  EXPECT_EQ(LFile::DeleteFolderContents(never, (dir / "missing").c_str(), 0), 2);
  // An empty path is answered like a missing folder.
  EXPECT_EQ(LFile::DeleteFolderContents(never, "", 0), 2);
}
