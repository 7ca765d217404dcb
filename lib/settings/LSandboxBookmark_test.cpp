// The bookmark registry: entitlement, grants by whole path components, persistence, staleness
// and use counts.
#include "lib/settings/LSandboxBookmark.h"

#include <CoreFoundation/CFPreferences.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/settings/LSettingsTestSupport.h"

namespace {

// Each test runs with a new manager and a new folder outside the home. The manager lives strictly
// within the base fixture's lifetime: it is created after the base SetUp and destroyed before the
// base TearDown. Paths below sRoot are covered by the entitlement, paths below outside need a
// grant.
class Bookmarks : public lsettings_test::SettingsFixture {
protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // The fixture's home is its temporary root; grants are made outside it.
    std::string pattern = (std::filesystem::temp_directory_path() / "lbookmarks-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and outside can take the
    // name only after the call. TearDown runs even when this assertion ends SetUp early.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    outside = pattern;
    ASSERT_TRUE(LSandboxBookmarkManager::Create());
  }
  void TearDown() override {
    LSandboxBookmarkManager::Destroy();
    std::filesystem::remove_all(outside);
    SettingsFixture::TearDown();
  }
  std::string outside;
  LSandboxBookmarkManager& Manager() { return *LSandboxBookmarkManager::Get(); }
  // The caller owns the URL and must release it. The last argument is false for folders too, so a
  // folder's URL gets no trailing slash.
  static CFURLRef URLOf(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                   CFIndex(path.size()), false);
  }
  bool Add(const std::string& path, const char* key) {
    CFURLRef url = URLOf(path);
    bool ok = Manager().AddFilePath(path.c_str(), url, key != nullptr, false, key);
    CFRelease(url);
    return ok;
  }
  // Counts the stored keys through CFPreferences instead of asking the manager. A missing value,
  // or one that is not an array, gives -1, which keeps "never stored" apart from an empty list's
  // 0.
  static CFIndex StoredKeyCount() {
    CFStringRef name = CFStringCreateWithCString(nullptr, kLSandboxBookmarkKeysKey, kCFStringEncodingUTF8);
    CFPropertyListRef keys = CFPreferencesCopyAppValue(name, LSettingGetPreferencesDomain());
    CFRelease(name);
    CFIndex count = keys != nullptr && CFGetTypeID(keys) == CFArrayGetTypeID()
                        ? CFArrayGetCount(static_cast<CFArrayRef>(keys))
                        : -1;
    // CFRelease must not be given null, and a missing value is an expected case here.
    if (keys != nullptr) CFRelease(keys);
    return count;
  }
  void Restart() {
    LSandboxBookmarkManager::Destroy();
    ASSERT_TRUE(LSandboxBookmarkManager::Create());
  }
};

TEST_F(Bookmarks, PathsInsideTheHomeNeedNoItem) {
  std::filesystem::create_directories(sRoot + "/Documents");
  std::string inside = sRoot + "/Documents";
  EXPECT_TRUE(Manager().IsAccessAllowedByEntitlement(inside.c_str(), false));
  // Adding succeeds although nothing is recorded: the next two checks find neither an item nor a
  // stored key list.
  EXPECT_TRUE(Add(inside, "k"));
  EXPECT_EQ(Manager().InstanceGetBookmark(inside.c_str()), nullptr);
  EXPECT_EQ(StoredKeyCount(), -1);

  // A link inside the home that leads out is not covered by the entitlement.
  std::filesystem::create_symlink(outside, sRoot + "/away");
  // The path's text begins with the home, but the link resolves to outside. Music does not exist
  // there, so the answer must not depend on the last component being present.
  EXPECT_FALSE(Manager().IsAccessAllowedByEntitlement((sRoot + "/away/Music").c_str(), false));
}

TEST_F(Bookmarks, FolderGrantsCoverWholeComponentsOnly) {
  // The fixture's home is the temporary root; grants must lie outside it.
  std::filesystem::create_directories(outside + "/Music");
  // "MusicX" begins with the characters of "Music" but is a different component; a plain string
  // prefix test would wrongly cover it.
  std::filesystem::create_directories(outside + "/MusicX");
  std::ofstream(outside + "/Music/a.wav") << "RIFF";
  ASSERT_TRUE(Add(outside + "/Music", "music"));
  EXPECT_TRUE(Manager().IsAccessStarted((outside + "/Music").c_str()));
  EXPECT_TRUE(Manager().IsAccessStarted((outside + "/Music/a.wav").c_str()));
  EXPECT_FALSE(Manager().IsAccessStarted((outside + "/MusicX").c_str()));
  // Components are compared with case, so "music" is not the granted "Music", even on a volume
  // that ignores case.
  EXPECT_FALSE(Manager().IsAccessStarted((outside + "/music/a.wav").c_str()));
  EXPECT_NE(Manager().InstanceGetParentBookmark((outside + "/Music/a.wav").c_str()), nullptr);
  EXPECT_EQ(Manager().InstanceGetParentBookmark((outside + "/MusicX/b").c_str()), nullptr);
  EXPECT_EQ(Manager().InstanceGetBookmark((outside + "/MUSIC").c_str()), nullptr);

  // Stopping the folder also ends access to the files below it. The item itself stays, so access
  // can start again without a second Add.
  EXPECT_TRUE(Manager().StopAccessingSecurityScopedResource((outside + "/Music").c_str()));
  EXPECT_FALSE(Manager().IsAccessStarted((outside + "/Music/a.wav").c_str()));
  EXPECT_TRUE(Manager().StartAccessingSecurityScopedResource((outside + "/Music").c_str()));
}

TEST_F(Bookmarks, StoredGrantsReturnDropWhenGoneAndRenewWhenReplaced) {
  std::filesystem::create_directories(outside);
  std::string kept = outside + "/kept.wav", gone = outside + "/gone.wav", replaced = outside + "/replaced.wav";
  for (const std::string& path : {kept, gone, replaced}) std::ofstream(path) << "RIFF";
  ASSERT_TRUE(Add(kept, "kept"));
  ASSERT_TRUE(Add(gone, "gone"));
  ASSERT_TRUE(Add(replaced, "replaced"));
  EXPECT_EQ(StoredKeyCount(), 3);

  struct stat before {};
  ASSERT_EQ(stat(replaced.c_str(), &before), 0);
  std::filesystem::remove(gone);
  std::ofstream(replaced + ".new") << "RIFF2";  // a new file renamed over the granted one
  std::filesystem::rename(replaced + ".new", replaced);
  // The files were changed while the old manager was alive; the new one meets the changes when it
  // loads the stored bookmarks.
  Restart();

  EXPECT_NE(Manager().InstanceGetBookmark(kept.c_str()), nullptr);
  EXPECT_TRUE(Manager().IsAccessStarted(kept.c_str()));
  EXPECT_EQ(Manager().InstanceGetBookmark(gone.c_str()), nullptr);
  // Three keys become two: the vanished file's key leaves the stored list as well as memory, while
  // the replaced file keeps its key.
  EXPECT_EQ(StoredKeyCount(), 2);
  ASSERT_NE(Manager().InstanceGetBookmark(replaced.c_str()), nullptr);

  // The stale bookmark was stored again: it now names the new file and resolves fresh.
  CFStringRef key = CFSTR("replaced");
  // The bookmark data is stored under the grant's own key, apart from the list that StoredKeyCount
  // reads.
  CFPropertyListRef data = CFPreferencesCopyAppValue(key, LSettingGetPreferencesDomain());
  ASSERT_NE(data, nullptr);
  std::string path;
  // Starts as true so that the false expected below can only come from the call.
  bool stale = true;
  EXPECT_TRUE(LSandboxBookmarkManager::ResolveBookmarkData(static_cast<CFDataRef>(data), path, stale));
  EXPECT_EQ(path, replaced);
  EXPECT_FALSE(stale);
  CFRelease(data);
}

TEST_F(Bookmarks, HostileBookmarkDataDoesNotResolve) {
  // The last two texts are property list markup with the wrong content: an array at the root, and
  // a path that is an integer instead of a string.
  const char* texts[] = {"", "not a property list", "<plist><array/></plist>",
                         "<plist><dict><key>path</key><integer>1</integer></dict></plist>"};
  for (const char* text : texts) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text), CFIndex(strlen(text)));
    std::string path;
    bool stale = false;
    EXPECT_FALSE(LSandboxBookmarkManager::ResolveBookmarkData(data, path, stale)) << text;
    CFRelease(data);
  }
}

TEST_F(Bookmarks, UseCountsKeepAnItemUntilTheLastRelease) {
  std::filesystem::create_directories(outside);
  std::string file = outside + "/song.wav";
  std::ofstream(file) << "RIFF";
  ASSERT_TRUE(Add(file, "song"));
  // Add already counted one use, so the count goes 1, 2, 3 with the two Retains and back to 1 with
  // the two Releases.
  Manager().Retain(file.c_str());
  Manager().Retain(file.c_str());
  Manager().Release(file.c_str());
  Manager().Release(file.c_str());
  // This must be an ASSERT, because the next line dereferences the item.
  ASSERT_NE(Manager().InstanceGetBookmark(file.c_str()), nullptr);
  EXPECT_EQ(Manager().InstanceGetBookmark(file.c_str())->GetUseCount(), 1u);
  // The count falls from 1 to 0, and the manager drops the item with it.
  Manager().Release(file.c_str());
  EXPECT_EQ(Manager().InstanceGetBookmark(file.c_str()), nullptr);

  LSandboxBookmarkItem original(file.c_str(), nullptr, true);
  original.AddKey("a");
  // A key is held once: adding it again is refused and does not raise the use count, as the copy's
  // count of 1 confirms below.
  EXPECT_FALSE(original.AddKey("a"));
  LSandboxBookmarkItem copy("", nullptr, false);
  // The copy starts with an empty path and a false flag, so the flag, key and count checked next
  // must have come from the original.
  copy.CopyFrom(original);
  EXPECT_TRUE(copy.IsCopied());
  EXPECT_TRUE(copy.GetFlag());
  EXPECT_TRUE(copy.HasKey("a"));
  EXPECT_EQ(copy.GetUseCount(), 1u);
  EXPECT_TRUE(copy.RemoveKey("a"));
  EXPECT_EQ(copy.GetUseCount(), 0u);
}

}  // namespace
