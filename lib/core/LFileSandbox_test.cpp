// The sandbox helpers: whole-component path tests and where links inside the home lead.
#include "lib/core/LFileSandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/core/LFile.h"
#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"

namespace {

TEST(FileSandbox, PathsContainWholeComponentsCaseSensitively) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // The rows cover equality, repeated and trailing slashes, shared beginnings such as Music and
  // MusicX, and a difference in case. The last row has matching components but is refused because
  // neither path is absolute.
  const Case cases[] = {
      {"/home/a/Music", "/home/a/Music", true},
      {"/home/a/Music/x", "/home/a/Music", true},
      {"/home/a/Music/x", "/home/a/Music/", true},
      {"/home/a//Music/x/", "/home/a/Music", true},
      {"/home/a/MusicX", "/home/a/Music", false},
      {"/home/a/MusicX/x", "/home/a/Music", false},
      {"/home/a/music/x", "/home/a/Music", false},
      {"/home/a", "/home/a/Music", false},
      {"/anything", "/", true},
      {"relative/x", "relative", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LFileSandbox::IsPathWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

// Builds a home with one link that leaves it ("away") and one that stays inside ("here"), so that
// each answer can be checked for existing and for missing paths.
TEST(FileSandbox, LinksInsideTheHomeThatLeadOutsideAreFound) {
  pelkin::process::TempFolder root;
  root.MakeFolder("home/inside");
  root.MakeFolder("outside/deep");
  root.WriteFile("outside/deep/file", "x");
  // Points the home at the temporary folder for this scope; the sandbox checks below depend on the
  // home being looked up through HOME.
  pelkin::process::ScopedEnvironment home("HOME", (root / "home").c_str());
  std::filesystem::create_symlink(root / "outside", root / "home/away");
  std::filesystem::create_symlink(root / "home/inside", root / "home/here");

  char out[kLFilePathSize];
  EXPECT_TRUE(LFileSandbox::IsPathInSandbox((root / "home/inside/x").c_str()));
  // "homeX" begins with the same letters as "home" but is a different component.
  EXPECT_FALSE(LFileSandbox::IsPathInSandbox((root / "homeX/inside").c_str()));
  EXPECT_FALSE(LFileSandbox::IsPathInSandbox((root / "outside/deep").c_str()));

  // Existing paths: their real path.
  EXPECT_TRUE(LFileSandbox::MakeNonSandboxedFilePath(out, (root / "home/away/deep/file").c_str()));
  // The expected value is canonical too, because the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(std::string(out), std::filesystem::canonical(root / "outside/deep/file").string());
  EXPECT_FALSE(LFileSandbox::MakeNonSandboxedFilePath(out, (root / "home/here").c_str()));
  // The successful call above filled out, so an empty string here shows that a failing call clears
  // it.
  EXPECT_STREQ(out, "");
  // Missing paths: the first link, resolved, and the rest of the path.
  EXPECT_TRUE(LFileSandbox::MakeNonSandboxedFilePath(out, (root / "home/away/new/name").c_str()));
  EXPECT_EQ(std::string(out), std::filesystem::canonical(root / "outside").string() + "/new/name");
  // The link resolves to a folder inside the home, so nothing leads outside.
  EXPECT_FALSE(LFileSandbox::MakeNonSandboxedFilePath(out, (root / "home/here/new").c_str()));
  // No link comes before the first missing component, where the search ends with false.
  EXPECT_FALSE(LFileSandbox::MakeNonSandboxedFilePath(out, (root / "home/missing/new").c_str()));
}

}  // namespace
