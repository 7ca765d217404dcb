// The well-known folders: the XDG mapping, the home-relative fallbacks, the program's data
// folders and what gets created on the way.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/LFile.h"
#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"

namespace {

using ScopedEnv = pelkin::process::ScopedEnvironment;
using pelkin::process::TempFolder;

// Checks the well-known folders against a throwaway home. The fixture points HOME at a temporary
// folder and clears the XDG variables, so each test starts from the defaults and then writes the
// configuration, trash or recent-files data it needs. Most checks fetch a path through Get and
// compare it as text; IsFolder and Mode then look at what was created on disk. Program name and
// current directory belong to the whole process, so the tests that change them put them back at
// the end.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Keeps the permission, set-id and sticky bits. A missing path gives 0, so expecting a nonzero
// mode also proves that the folder exists.
unsigned Mode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0;
}

// A private home with no XDG variables set.
class LFileFolders : public ::testing::Test {
protected:
  // Members are initialised in the order they are declared, so home must stay ahead of envHome,
  // which reads its path.
  TempFolder home;
  ScopedEnv envHome{"HOME", home.Path().c_str()};
  ScopedEnv envData{"XDG_DATA_HOME", nullptr};
  ScopedEnv envCache{"XDG_CACHE_HOME", nullptr};
  ScopedEnv envConfig{"XDG_CONFIG_HOME", nullptr};

  // Turns a getter that fills a buffer into one that returns a string, so that results can be
  // compared directly.
  static std::string Get(void (*getter)(char*)) {
    char out[kLFilePathSize];
    getter(out);
    return out;
  }
};

TEST_F(LFileFolders, BaseFoldersFollowTheXDGVariablesAndTheirDefaults) {
  EXPECT_EQ(Get(LFile::GetUserFolder), home.Path());
  EXPECT_EQ(Get(LFile::GetUserDataFolder), home / ".local/share");
  EXPECT_EQ(Get(LFile::GetSharedDataFolder), home / ".local/share");
  EXPECT_EQ(Get(LFile::GetTempFolder), home / ".cache");
  EXPECT_TRUE(IsFolder(home / ".local/share"));
  EXPECT_TRUE(IsFolder(home / ".cache"));
  // The XDG base directory rules ask for mode 0700 on a base folder that has to be created.
  EXPECT_EQ(Mode(home / ".cache"), 0700u);

  TempFolder other;
  ScopedEnv data("XDG_DATA_HOME", (other / "data").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", (other / "cache").c_str());
  EXPECT_EQ(Get(LFile::GetUserDataFolder), other / "data");
  EXPECT_EQ(Get(LFile::GetTempFolder), other / "cache");
  // The cache folder is created even when the variable names it, unlike the user folders in the
  // next test.
  EXPECT_TRUE(IsFolder(other / "cache"));

  // Relative values are not allowed and are ignored.
  ScopedEnv relative("XDG_DATA_HOME", "relative/data");
  // The home default is expected and not other/data, because the relative value has replaced the
  // earlier one in the environment.
  EXPECT_EQ(Get(LFile::GetUserDataFolder), home / ".local/share");
}

TEST_F(LFileFolders, UserFoldersComeFromUserDirsOrFallBackToTheHome) {
  // Each line covers one form of value: relative to $HOME, absolute, the home itself, escaped
  // quotes, and a value without quotes that is not a full path.
  home.WriteFile(".config/user-dirs.dirs",
                 "# written by xdg-user-dirs-update\n"
                 "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
                 "XDG_VIDEOS_DIR=\"/srv/films\"\n"
                 "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                 "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n"
                 "XDG_DOWNLOAD_DIR=relative\n");
  EXPECT_EQ(Get(LFile::GetUserMusicFolder), home / "Tunes");
  // An absolute value is returned unchanged, whether or not such a folder exists.
  EXPECT_EQ(Get(LFile::GetUserVideoFolder), "/srv/films");
  // The backslashes escape the quotes inside the value and are not part of the folder's name.
  EXPECT_EQ(Get(LFile::GetUserDocumentsFolder), home / "My \"Docs\"");
  EXPECT_FALSE(IsFolder(home / "Tunes"));  // a folder the platform names is not created

  // No entry, a home-folder entry (meaning none) and a malformed one fall back.
  EXPECT_EQ(Get(LFile::GetUserPicturesFolder), home / "Pictures");
  EXPECT_EQ(Get(LFile::GetUserDesktopFolder), home / "Desktop");
  EXPECT_EQ(Get(LFile::GetUserDownloadFolder), home / "Downloads");
  EXPECT_EQ(Get(LFile::GetUserApplicationsFolder), home / "Applications");
  EXPECT_EQ(Get(LFile::GetUserLibraryFolder), home / "Library");
  // These five came from the fallback, which creates what it names.
  for (const char* created : {"Pictures", "Desktop", "Downloads", "Applications", "Library"}) {
    EXPECT_TRUE(IsFolder(home / created)) << created;
  }

  TempFolder config;
  ScopedEnv moved("XDG_CONFIG_HOME", config.Path().c_str());
  // With XDG_CONFIG_HOME set, the file lies directly in that folder, with no .config level in
  // between.
  config.WriteFile("user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Photos\"\n");
  EXPECT_EQ(Get(LFile::GetUserPicturesFolder), home / "Photos");
  // The new file has no music entry, so the answer is the fallback. The "Tunes" entry in the
  // home's .config no longer counts.
  EXPECT_EQ(Get(LFile::GetUserMusicFolder), home / "Music");
}

TEST_F(LFileFolders, ProgramDataFoldersAreCreatedAndSharedOnesOpened) {
  // The data folders take their last part from this name, so it has to be set before they are
  // asked for.
  LSetProgramName("LFileTestProgram");
  const std::string data = home / ".local/share";
  EXPECT_EQ(Get(LFile::GetUserDataFolderApp), data + "/LFileTestProgram");
  EXPECT_TRUE(IsFolder(data + "/LFileTestProgram"));
  char out[kLFilePathSize];
  LFile::GetUserDataFolderApp(out, "ignored");
  EXPECT_EQ(std::string(out), data + "/LFileTestProgram");

  LFile::GetUserDataFolderAppSubFolder("Logs", out);
  EXPECT_EQ(std::string(out), data + "/LFileTestProgram/Logs");
  EXPECT_TRUE(IsFolder(out));

  EXPECT_EQ(Get(LFile::GetSharedDataFolderApp), data + "/LFileTestProgram/Shared");
  LFile::GetSharedDataFolderAppSubFolder("Team", out);
  EXPECT_EQ(std::string(out), data + "/LFileTestProgram/Shared/Team");
  // Exactly 0777 whatever the umask, which mkdir alone would not give under a usual umask such as
  // 022.
  EXPECT_EQ(Mode(out), 0777u);

  EXPECT_EQ(Get(LFile::GetSharedDataFolderAppNoWarn), data + "/Tarvel Software/LFileTestProgram");
  // The maker level is opened as well, not only the program's folder below it.
  EXPECT_EQ(Mode(data + "/Tarvel Software"), 0777u);
  EXPECT_EQ(Mode(data + "/Tarvel Software/LFileTestProgram"), 0777u);

  // An existing folder keeps its mode.
  ASSERT_EQ(chmod((data + "/Tarvel Software").c_str(), 0750), 0);
  // The folder is found this time, so neither mkdir nor chmod runs on it.
  Get(LFile::GetSharedDataFolderAppNoWarn);
  EXPECT_EQ(Mode(data + "/Tarvel Software"), 0750u);
  // The name is kept outside the fixture and would otherwise carry over into later tests.
  LSetProgramName(nullptr);
}

TEST_F(LFileFolders, NonSandboxedFoldersComeFromThePasswordDatabase) {
  struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied because later password lookups may overwrite the storage that entry points to.
  std::string real = entry->pw_dir;
  // HOME points at the temporary folder here, so this match shows that the variable is not
  // consulted.
  EXPECT_EQ(Get(LFile::GetUserFolderNonSandboxed), real);
  EXPECT_EQ(Get(LFile::GetUserDownloadFolderNonSandboxed), real + "/Downloads");
  EXPECT_EQ(Get(LFile::GetUserVideoFolderNonSandboxed), real + "/Movies");
  EXPECT_EQ(Get(LFile::GetUserMusicFolderNonSandboxed), real + "/Music");
  EXPECT_EQ(Get(LFile::GetUserPicturesFolderNonSandboxed), real + "/Pictures");
}

TEST_F(LFileFolders, InstalledApplicationsPreferABundleInTheUserFolder) {
  char out[kLFilePathSize];
  EXPECT_FALSE(LFile::GetInstalledApplicationExePath(out, "Nothing.app"));
  // The path is filled in although the call failed, and it names the system folder, the last place
  // tried.
  EXPECT_EQ(std::string(out), "/Applications/Nothing.app");

  // A folder without an identifier is no bundle.
  home.MakeFolder("Applications/Plain.app");
  EXPECT_FALSE(LFile::GetInstalledApplicationExePath(out, "Plain.app"));
  // The user's folder exists but is passed over, so the system path is reported.
  EXPECT_EQ(std::string(out), "/Applications/Plain.app");

  // An Info.plist with an identifier is all it takes for the folder to count as a bundle.
  home.WriteFile("Applications/Real.app/Contents/Info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                 "<string>com.example.real</string></dict></plist>\n");
  EXPECT_TRUE(LFile::GetInstalledApplicationExePath(out, "Real.app"));
  EXPECT_EQ(std::string(out), home / "Applications/Real.app");
}

TEST_F(LFileFolders, RecycleBinCountsEverythingButDesktopDebris) {
  // No trash folder exists yet, and one that cannot be opened counts as empty.
  EXPECT_TRUE(LFile::IsRecycleBinEmpty());
  home.WriteFile(".local/share/Trash/files/.DS_Store", "");
  // The second spelling shows that the name is compared without regard to case.
  home.WriteFile(".local/share/Trash/files/.ds_store", "");
  EXPECT_TRUE(LFile::IsRecycleBinEmpty());
  home.WriteFile(".local/share/Trash/files/old.txt", "x");
  EXPECT_FALSE(LFile::IsRecycleBinEmpty());
}

TEST_F(LFileFolders, RecentFilesAreTheExistingFilesOfTheList) {
  home.WriteFile("docs/a b&c.txt", "x");
  home.MakeFolder("docs/folder");
  // The path is encoded twice: %20 stands for the space in the URL, and &amp; for the & in XML.
  // Both must be undone to reach "a b&c.txt".
  std::string url = "file://" + home.Path() + "/docs/a%20b&amp;c.txt";
  // Only the first bookmark qualifies, and its href stands on a line of its own. The others have a
  // different attribute name, a folder, a missing file, a web address or no href at all.
  home.WriteFile(".local/share/recently-used.xbel",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\">\n"
                 "  <bookmark\n      href=\"" +
                     url +
                     "\" added=\"2024-01-01T00:00:00Z\"/>\n"
                     "  <bookmark xhref=\"file://" +
                     home.Path() +
                     "/docs/a%20b&amp;c.txt\"/>\n"
                     "  <bookmark href=\"file://" +
                     home.Path() +
                     "/docs/folder\"/>\n"
                     "  <bookmark href=\"file://" +
                     home.Path() +
                     "/docs/missing.txt\"/>\n"
                     "  <bookmark href=\"https://example.com/x.txt\"/>\n"
                     "  <bookmark added=\"x\"/>\n"
                     "</xbel>\n");
  LFileGetUserRecentFilesData data;
  LFile::GetUserRecentFiles(data);
  ASSERT_EQ(data.GetFiles().GetCount(), 1u);
  EXPECT_EQ(std::string(data.GetFiles().Get(0)), home / "docs/a b&c.txt");

  const char* const filters[] = {".txt", nullptr};
  data.SetExtFilters(filters);
  // Compares addresses: the data object hands back the caller's own array and not a copy of it.
  EXPECT_EQ(data.GetExtFilters(), filters);
}

TEST_F(LFileFolders, FixedFoldersAndTheCurrentDirectory) {
  EXPECT_EQ(Get(LFile::GetApplicationsFolder), "/Applications");
  EXPECT_EQ(Get(LFile::GetMountedDrivesFolder), "/media");
  EXPECT_EQ(Get(LFile::GetNetworkSharesFolder), "/media");

  char before[kLFilePathSize];
  // The current directory is shared by the whole process, so it is saved here and restored below.
  ASSERT_TRUE(LFile::GetCurrentDirectory(before));
  ASSERT_TRUE(LFile::SetCurrentDirectory(home.Path().c_str()));
  char now[kLFilePathSize];
  ASSERT_TRUE(LFile::GetCurrentDirectory(now));
  char real[PATH_MAX];
  // getcwd reports a path with links resolved, so the temporary folder's path is resolved too
  // before comparing.
  ASSERT_NE(realpath(home.Path().c_str(), real), nullptr);
  EXPECT_STREQ(now, real);
  // A failed change leaves the current directory as it was.
  EXPECT_FALSE(LFile::SetCurrentDirectory((home / "missing").c_str()));
  ASSERT_TRUE(LFile::SetCurrentDirectory(before));

  char exe[kLFilePathSize];
  LFile::GetProgramExecutablePath(exe);
  char self[kLFilePathSize] = {};
  // readlink adds no terminator. The zeroed buffer and the byte held back supply one.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_STREQ(exe, self);

  char ref[kLFilePathSize];
  LFile::GetOSRefForPath(ref, "/a/b");
  char back[kLFilePathSize];
  EXPECT_TRUE(LFile::GetPathFromOSRef(back, ref));
  EXPECT_STREQ(back, "/a/b");
}

}  // namespace
