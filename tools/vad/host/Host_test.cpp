/*
 * Tests bundle loading and listing and the driver storage against real files, each test in a
 * temporary folder of its own. Inputs that could hang or exhaust the process are handled in a
 * child through RunInChild, whose report string carries the result back for the parent to check.
 * The storage tests open HostStorage repeatedly on one path, so what a later instance sees can
 * only have come through the file.
 */
#include "lib/core/LFileUntrusted.h"
#include "tools/vad/host/HostStorage.h"
#include "tools/vad/host/PluginBundle.h"
#include "tools/vad/host/testdata/BrokenBundles.h"
#include "tools/vad/host/testdata/ChildProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Owns a new folder for the length of one test and deletes it with everything in it at the end.
// Declare it before the objects that use its path, so that it is destroyed after them.
class TempFolder {
public:
  TempFolder() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array; path_
    // takes a copy before the array goes out of scope.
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
    // Fresh for each case, so the null driver and the error text checked below belong to this
    // bundle alone.
    LoadedDriver loaded;
    std::string error;
    EXPECT_FALSE(LoadDriverBundle(folder.path() + "/" + broken.name + ".driver", loaded, error)) << broken.name;
    EXPECT_NE(error.find(broken.expected), std::string::npos) << broken.name << ": " << error;
    EXPECT_NE(error.find(broken.name), std::string::npos) << "the message names the bundle: " << error;
    EXPECT_EQ(loaded.driver, nullptr);
  }
  // A bundle that does not exist at all gets the same kind of answer as a broken one: false and a
  // message.
  LoadedDriver loaded;
  std::string error;
  EXPECT_FALSE(LoadDriverBundle(folder.path() + "/Absent.driver", loaded, error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

// An Info.plist that is no plain small file makes a bundle that cannot be read, at once and
// without the host taking its size in memory (it once died of a sparse terabyte, hung on a FIFO
// and grew by a gigabyte for a 600 MB file). Each load runs in a child with a deadline.
TEST(PluginBundleTest, HostileInfoPlistIsRefusedPromptlyWithinBoundedMemory) {
  const struct {
    const char* what;
    std::function<void(const std::string& file)> make;
  } cases[] = {
      {"a sparse file of 1 TiB", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 1LL << 40), 0); }},
      {"a file of 600 MB", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 600LL << 20), 0); }},
      {"a FIFO",
       [](const std::string& f) {
         // The bundle already has an Info.plist, and mkfifo fails on a name that exists.
         std::remove(f.c_str());
         ASSERT_EQ(mkfifo(f.c_str(), 0644), 0);
       }},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before left a huge file or a FIFO inside the bundle, so it is rebuilt from nothing
    // for each case.
    fs::remove_all(folder.path() + "/NullFactory.driver");
    MakeBrokenBundle(folder.path(), "NullFactory", BROKEN_DRIVER_MODULE);
    const std::string bundle = folder.path() + "/NullFactory.driver";
    c.make(bundle + "/Contents/Info.plist");
    const ChildOutcome outcome = RunInChild(
        [&] {
          LoadedDriver loaded;
          std::string error;
          // A bundle that loads by mistake reports "loaded", which lacks the expected text and so
          // fails the check below.
          return LoadDriverBundle(bundle, loaded, error) ? std::string("loaded") : error;
        },
        std::chrono::seconds(10));
    // Without a finished child there is no report to judge, so the failure is recorded and the
    // remaining cases still run.
    if (!outcome.finished) {
      ADD_FAILURE() << "hung or died";
      continue;
    }
    EXPECT_NE(outcome.report.find("cannot be read"), std::string::npos) << outcome.report;
    // The limit is 64 MiB of growth, far under the 600 MiB file, so reading either large file
    // whole would exceed it.
    EXPECT_LT(outcome.peakGrowthKiB, 64 * 1024) << "KiB";
  }
}

TEST(PluginBundleTest, ListsOnlyDriverFoldersInNameOrder) {
  TempFolder folder;
  // B is created before A so that the expected order cannot simply be the order of creation. C has
  // the wrong extension, and D has the right one but is a file.
  fs::create_directories(folder.path() + "/B.driver");
  fs::create_directories(folder.path() + "/A.driver");
  fs::create_directories(folder.path() + "/C.bundle");
  std::ofstream(folder.path() + "/D.driver") << "a file, not a bundle";
  std::string error;
  const auto found = ListDriverBundles(folder.path(), error);
  EXPECT_TRUE(error.empty()) << error;
  // An assertion rather than an expectation, because the next lines index both elements.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(fs::path(found[0]).filename(), "A.driver");
  EXPECT_EQ(fs::path(found[1]).filename(), "B.driver");
  // A folder that cannot be read also gives an empty list; only the error text tells it from a
  // folder without drivers.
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
  // Loaded from the checked folder's descriptor, the driver still finds its own bundle.
  CFBundleRef own = CFBundleGetBundleWithIdentifier(CFSTR("com.pelkines.PelkinESVirtualAudioDevice"));
  // own comes from a Get function and is not released here, while the URL and the path come from
  // Copy functions and are.
  ASSERT_NE(own, nullptr);
  CFURLRef ownURL = CFBundleCopyBundleURL(own);
  CFStringRef ownPath = CFURLCopyFileSystemPath(ownURL, kCFURLPOSIXPathStyle);
  // Both sides are made canonical, so a symbolic link or another spelling of the same path does
  // not fail the comparison.
  EXPECT_EQ(fs::canonical(CFStringGetCStringPtr(ownPath, kCFStringEncodingUTF8)), fs::canonical(REAL_DRIVER_BUNDLE));
  CFRelease(ownPath);
  CFRelease(ownURL);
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
    // A key never written reads as null, which differs from the stored false that the next
    // instance must find.
    EXPECT_EQ(storage.Copy(CFSTR("box acquired")), nullptr);
    EXPECT_TRUE(storage.Write(CFSTR("box acquired"), kCFBooleanFalse));
    EXPECT_TRUE(storage.Write(CFSTR("box name"), CFSTR("Studio")));
    // The refused null must leave the earlier "Studio" in place, as the second instance confirms.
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
    // The deletion must have reached the file, since this instance never saw the key removed.
    EXPECT_EQ(storage.Copy(CFSTR("box name")), nullptr);
  }
  std::ofstream(path, std::ios::trunc) << "not a property list";
  std::string warning;
  HostStorage storage(path, warning);
  EXPECT_NE(warning.find("not a property-list dictionary"), std::string::npos) << warning;
  EXPECT_EQ(storage.Copy(CFSTR("box acquired")), nullptr);
  // A corrupt file does not block storage: the next write replaces it.
  EXPECT_TRUE(storage.Write(CFSTR("box acquired"), kCFBooleanTrue));
}

// The storage file is read as a file from outside: a FIFO, a link or a file over the bound is
// reported and storage starts empty, at once; a write then replaces the link, never writes
// through it.
TEST(HostStorageTest, StorageThatIsNoPlainSmallFileStartsEmptyAndIsReplaced) {
  TempFolder folder;
  const std::string path = folder.path() + "/driver.plist", elsewhere = folder.path() + "/elsewhere.plist";
  {
    std::string warning;
    HostStorage storage(elsewhere, warning);
    ASSERT_TRUE(storage.Write(CFSTR("box name"), CFSTR("Elsewhere")));
  }
  // The bytes are kept to prove later that no case wrote through the link into this file.
  const std::string elsewhereBefore = (std::stringstream() << std::ifstream(elsewhere).rdbuf()).str();
  const struct {
    const char* what;
    std::function<void()> make;
    const char* expected;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "not a regular file"},
      {"a link to another storage file", [&] { fs::create_symlink(elsewhere, path); }, "a symbolic link"},
      {"a file over the bound",
       [&] {
         // The file is created empty and then extended to one byte over the bound, the smallest
         // size that must be refused.
         std::ofstream(path).close();
         ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kLMaxStorageFileBytes) + 1), 0);
       },
       "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left at the path. For a link this removes the link itself and
    // not its target; in the first case there is nothing to remove.
    fs::remove(path);
    c.make();
    const ChildOutcome outcome = RunInChild(
        [&] {
          std::string warning;
          HostStorage storage(path, warning);
          CFPropertyListRef name = storage.Copy(CFSTR("box name"));
          // After the release only the comparison with null is used, never the object itself.
          if (name != nullptr) CFRelease(name);
          const bool written = storage.Write(CFSTR("box acquired"), kCFBooleanTrue);
          return warning + (name != nullptr ? " (values read)" : "") + (written ? "" : " (not written)");
        },
        std::chrono::seconds(10));
    if (!outcome.finished) {
      ADD_FAILURE() << "hung or died";
      continue;
    }
    // The reason must follow the opening bracket directly, so each case is refused for its own
    // cause and not just for any.
    EXPECT_NE(outcome.report.find(std::string("is unreadable (") + c.expected), std::string::npos) << outcome.report;
    EXPECT_EQ(outcome.report.find("(values read)"), std::string::npos) << outcome.report;
    EXPECT_EQ(outcome.report.find("(not written)"), std::string::npos) << outcome.report;
    // symlink_status does not follow links, so a link still in place would fail here even though
    // its target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "the write replaced it with a regular file";
    EXPECT_EQ((std::stringstream() << std::ifstream(elsewhere).rdbuf()).str(), elsewhereBefore);
  }
}

}  // namespace
