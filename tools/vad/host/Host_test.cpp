#include "tools/vad/host/HostStorage.h"
#include "tools/vad/host/PluginBundle.h"
#include "tools/vad/host/testdata/BrokenBundles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class TempFolder {
public:
  TempFolder() {
    char pattern[] = "/tmp/vad-host-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

TEST(PluginBundleTest, EachBrokenBundleIsRefusedWithItsReason) {
  TempFolder folder;
  for (const auto& broken : BrokenBundleCases()) MakeBrokenBundle(folder.path(), broken.name, BROKEN_DRIVER_MODULE);
  for (const auto& broken : BrokenBundleCases()) {
    LoadedDriver loaded;
    std::string error;
    EXPECT_FALSE(LoadDriverBundle(folder.path() + "/" + broken.name + ".driver", loaded, error)) << broken.name;
    EXPECT_NE(error.find(broken.expected), std::string::npos) << broken.name << ": " << error;
    EXPECT_NE(error.find(broken.name), std::string::npos) << "the message names the bundle: " << error;
    EXPECT_EQ(loaded.driver, nullptr);
  }
  LoadedDriver loaded;
  std::string error;
  EXPECT_FALSE(LoadDriverBundle(folder.path() + "/Absent.driver", loaded, error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

TEST(PluginBundleTest, ListsOnlyDriverFoldersInNameOrder) {
  TempFolder folder;
  fs::create_directories(folder.path() + "/B.driver");
  fs::create_directories(folder.path() + "/A.driver");
  fs::create_directories(folder.path() + "/C.bundle");
  std::ofstream(folder.path() + "/D.driver") << "a file, not a bundle";
  std::string error;
  const auto found = ListDriverBundles(folder.path(), error);
  EXPECT_TRUE(error.empty()) << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(fs::path(found[0]).filename(), "A.driver");
  EXPECT_EQ(fs::path(found[1]).filename(), "B.driver");
  EXPECT_TRUE(ListDriverBundles(folder.path() + "/none", error).empty());
  EXPECT_NE(error.find("cannot read the plug-in folder"), std::string::npos) << error;
}

#ifdef REAL_DRIVER_BUNDLE
TEST(PluginBundleTest, LoadsTheDriverBundleThroughItsFactory) {
  LoadedDriver loaded;
  std::string error;
  ASSERT_TRUE(LoadDriverBundle(REAL_DRIVER_BUNDLE, loaded, error)) << error;
  ASSERT_NE(loaded.driver, nullptr);
  EXPECT_EQ(loaded.bundleID, "com.pelkines.PelkinESVirtualAudioDevice");
  EXPECT_NE((*loaded.driver)->Initialize, nullptr);
  CFRelease(loaded.bundle);
}
#endif

TEST(HostStorageTest, KeepsValuesAcrossInstancesAndSurvivesACorruptFile) {
  TempFolder folder;
  const std::string path = folder.path() + "/driver.plist";
  {
    std::string warning;
    HostStorage storage(path, warning);
    EXPECT_TRUE(warning.empty());
    EXPECT_EQ(storage.Copy(CFSTR("box acquired")), nullptr);
    EXPECT_TRUE(storage.Write(CFSTR("box acquired"), kCFBooleanFalse));
    EXPECT_TRUE(storage.Write(CFSTR("box name"), CFSTR("Studio")));
    EXPECT_FALSE(storage.Write(CFSTR("box name"), nullptr));
  }
  {
    std::string warning;
    HostStorage storage(path, warning);
    CFPropertyListRef acquired = storage.Copy(CFSTR("box acquired"));
    ASSERT_NE(acquired, nullptr);
    EXPECT_TRUE(CFEqual(acquired, kCFBooleanFalse));
    CFRelease(acquired);
    CFPropertyListRef name = storage.Copy(CFSTR("box name"));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(CFEqual(name, CFSTR("Studio")));
    CFRelease(name);
    EXPECT_TRUE(storage.Delete(CFSTR("box name")));
  }
  {
    std::string warning;
    HostStorage storage(path, warning);
    EXPECT_EQ(storage.Copy(CFSTR("box name")), nullptr);
  }
  std::ofstream(path, std::ios::trunc) << "not a property list";
  std::string warning;
  HostStorage storage(path, warning);
  EXPECT_NE(warning.find("not a property-list dictionary"), std::string::npos) << warning;
  EXPECT_EQ(storage.Copy(CFSTR("box acquired")), nullptr);
  EXPECT_TRUE(storage.Write(CFSTR("box acquired"), kCFBooleanTrue));
}

}  // namespace
