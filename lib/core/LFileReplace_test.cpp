/*
 * Checks which names the cleanup of orphaned temporary files removes from a folder and which it
 * leaves. The first test makes a real orphan by ending a forked writer between its write and its
 * commit, then cleans up and checks that the old contents are still there. The second fills a
 * folder with near misses of the name pattern, runs the cleanup once and compares each entry with
 * its expected fate. Both work in a temporary folder of their own.
 */
#include "lib/core/LFileReplace.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tools/process/FileText.h"
#include "tools/process/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The temporary files of replacements of `target`: ".NAME." and a six-character suffix.
int CountTemporaryNames(const pelkin::process::TempFolder& folder, const std::string& target) {
  const std::string prefix = "." + target + ".";
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    // For "settings.xml" the prefix has 14 characters, so a name of exactly 20 that starts with it
    // counts. The suffix characters are not checked here.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

TEST(LRemoveOrphanedReplacements, RemovesWhatAKilledReplacementLeft) {
  pelkin::process::TempFolder folder("lfilereplace-");
  ASSERT_TRUE(folder.Made());
  const std::string target = folder / "settings.xml";
  folder.WriteFile("settings.xml", "old");

  // A writer that dies between Begin and Commit leaves its temporary file behind.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LFileReplacement replacement;
    // _exit runs no destructors, so Abort never deletes the temporary file, just as after a kill.
    // Exit code 0 tells the parent that both steps worked.
    _exit(replacement.Begin(target.c_str()) && replacement.Write("new", 3) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without this check the zero count after the cleanup could also mean that no orphan was ever
  // made.
  ASSERT_EQ(CountTemporaryNames(folder, "settings.xml"), 1);

  LRemoveOrphanedReplacements(target);
  EXPECT_EQ(CountTemporaryNames(folder, "settings.xml"), 0);
  EXPECT_EQ(pelkin::process::ReadWholeFile(target), "old");
}

enum class Kind { File, Folder, Link };

TEST(LRemoveOrphanedReplacements, LeavesEverythingButTheTargetsTemporaryFiles) {
  pelkin::process::TempFolder folder("lfilereplace-");
  ASSERT_TRUE(folder.Made());
  folder.WriteFile("victim", "keep me");
  const struct {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".prefs.plist.a1B2c3", Kind::File, true},
      {".prefs.plist.zzzzzz", Kind::File, true},
      {"prefs.plist", Kind::File, false},
      {".prefs.plist.lock", Kind::File, false},
      {".prefs.plist.abcde", Kind::File, false},    // five characters
      {".prefs.plist.abcdefg", Kind::File, false},  // seven
      {".prefs.plist.ab-d_f", Kind::File, false},   // not letters and digits only
      {".other.plist.abcdef", Kind::File, false},   // another file's
      {"prefs.plist.abcdef", Kind::File, false},    // not hidden
      {".prefs.plist.dir123", Kind::Folder, false},
      {".prefs.plist.lnk123", Kind::Link, false},  // a link is not followed nor removed
  };
  for (const auto& c : cases) {
    if (c.kind == Kind::File) folder.WriteFile(c.name, "x");
    if (c.kind == Kind::Folder) folder.MakeFolder(c.name);
    if (c.kind == Kind::Link) fs::create_symlink(folder / "victim", folder / c.name);
  }

  LRemoveOrphanedReplacements(folder / "prefs.plist");

  for (const auto& c : cases) {
    // symlink_status looks at the entry itself; following the link would report on "victim"
    // instead.
    const bool gone = fs::symlink_status(folder / c.name).type() == fs::file_type::not_found;
    EXPECT_EQ(gone, c.removed) << c.name;
  }
  EXPECT_EQ(pelkin::process::ReadWholeFile(folder / "victim"), "keep me");
}

}  // namespace
