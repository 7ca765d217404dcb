// The installer takes only what root already trusts, reads it through what it checked, and
// puts it in place whole or not at all: bundles of another user, folders others may write,
// links, FIFOs, trees over the bounds, a path swapped under the installer, a copy failing late.
#include "helper/LVADBundleTree.h"
#include "helper/tests/InstallerTestSupport.h"
#include "lib/core/LFileUntrusted.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace installer_test;
namespace fs = std::filesystem;

// The unprivileged user that owns the hostile files; none when the test cannot give files away.
std::optional<uid_t> SecondUser() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  return nobody->pw_uid;
}

#define REQUIRE_SECOND_USER()                                                                                  \
  if (!SecondUser()) {                                                                                         \
    GTEST_SKIP() << "needs root and the user nobody to give the bundle's files to a second user; run as root"; \
  }

void ChownTree(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(lchown(entry.path().c_str(), uid, static_cast<gid_t>(-1)), 0) << entry.path();
  }
}

void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }

// A bundle nested `levels` folders deep below Contents, each level one folder.
void Nest(const std::string& bundle, size_t levels) {
  std::string folder = bundle + "/Contents";
  for (size_t i = 0; i < levels; ++i) folder += "/d";
  fs::create_directories(folder);
}

// `count` empty files in Contents/Resources.
void Fill(const std::string& bundle, size_t count) {
  fs::create_directories(bundle + "/Contents/Resources");
  for (size_t i = 0; i < count; ++i) WriteWholeFile(bundle + "/Contents/Resources/f" + std::to_string(i), "");
}

class InstallerTrustTest : public InstallerTest {
protected:
  void SetUp() override {
    InstallerTest::SetUp();
    place_ = dir_ + "/place";
    bundle_ = place_ + "/B.driver";
  }

  // An installed 1.0 and an offered 2.0 in dir_/place/B.driver, both plain and trusted.
  void Prepare() {
    fs::remove_all(root_);
    fs::remove_all(place_);
    MakeBundle(Installed(), "1.0", "old");
    fs::create_directories(place_);
    Chmod(place_, 0755);
    MakeBundle(bundle_, "2.0", "new");
  }

  // The outcome is a refusal naming `reason`, the installed bundle is the old one, whole, and
  // nothing else (no staging folder) is left beside it.
  ::testing::AssertionResult RefusedAndNothingLanded(const LVADInstallResult& result, const std::string& reason) {
    if (result.eOutcome != LVADInstallOutcome::Refused) {
      return ::testing::AssertionFailure()
             << "not refused (" << static_cast<int>(result.eOutcome) << ") " << result.sReason;
    }
    if (result.sReason.find(reason) == std::string::npos) {
      return ::testing::AssertionFailure() << "reason \"" << result.sReason << "\" lacks \"" << reason << "\"";
    }
    if (Payload() != "old") return ::testing::AssertionFailure() << "installed payload is \"" << Payload() << "\"";
    if (Names(Installed() + "/Contents/MacOS") != std::vector<std::string>{"payload"}) {
      return ::testing::AssertionFailure() << "the installed bundle changed";
    }
    if (Names(root_ + "/Library/Audio/Plug-Ins") != std::vector<std::string>{"HAL"} ||
        Names(LVADPlugInFolder()) != std::vector<std::string>{kVADDriverBundleName}) {
      return ::testing::AssertionFailure() << "something beside the installed bundle was left";
    }
    return ::testing::AssertionSuccess();
  }

  struct Case {
    const char* what;
    std::function<void()> spoil;  // turns the prepared offer into the case
    const char* reason;           // empty: installed
    std::string offered = "";     // empty: bundle_
  };
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Prepare();
      c.spoil();
      LVADInstallResult result = LVADInstallDriver((c.offered.empty() ? bundle_ : c.offered).c_str());
      if (*c.reason == '\0') {
        EXPECT_EQ(result.eOutcome, LVADInstallOutcome::Installed) << c.what << ": " << result.sReason;
        EXPECT_EQ(Payload(), "new") << c.what;
      } else {
        EXPECT_TRUE(RefusedAndNothingLanded(result, c.reason)) << c.what;
      }
    }
  }

  std::string place_, bundle_;
};

// Finding: a bundle of nobody's own with a newer version was copied into the plug-in folder,
// owned by root, and the audio server ran its code as root.
TEST_F(InstallerTrustTest, WhatAnotherUserOwnsIsRefused) {
  REQUIRE_SECOND_USER();
  const uid_t other = *SecondUser();
  Run({
      {"the bundle", [&] { ChownTree(bundle_, other); }, "B.driver: owned by uid"},
      {"one file inside", [&] { ChownTree(bundle_ + "/Contents/MacOS/payload", other); },
       "Contents/MacOS/payload: owned by uid"},
      {"its Info.plist", [&] { ChownTree(bundle_ + "/Contents/Info.plist", other); },
       "Contents/Info.plist: owned by uid"},
      {"a folder inside", [&] { ChownTree(bundle_ + "/Contents/MacOS", other); }, "Contents/MacOS: owned by uid"},
      {"the folder above", [&] { ChownTree(place_, other); }, "place: owned by uid"},
      {"a sticky folder above", [&] { ChownTree(place_, other), Chmod(place_, 01777); }, "place: owned by uid"},
  });
}

TEST_F(InstallerTrustTest, WhatOthersMayWriteIsRefused) {
  const bool root = geteuid() == 0;
  Run({
      {"a folder above, others", [&] { Chmod(place_, 0777); }, "place: writable by its group or others"},
      {"a folder above, its group", [&] { Chmod(place_, 0775); }, "place: writable by its group or others"},
      {"the bundle, even sticky", [&] { Chmod(bundle_, 01777); }, "B.driver: writable by its group or others"},
      {"a folder inside", [&] { Chmod(bundle_ + "/Contents/MacOS", 0777); },
       "Contents/MacOS: writable by its group or others"},
      {"a file inside", [&] { Chmod(bundle_ + "/Contents/MacOS/payload", 0664); },
       "Contents/MacOS/payload: writable by its group or others"},
      // Only root's sticky folders protect what is in them; the rule holds on for the rest.
      {"a sticky folder above", [&] { Chmod(place_, 01777); }, root ? "" : "place: writable by its group or others"},
      {"a sticky folder above, a bundle others may write", [&] { Chmod(place_, 01777), Chmod(bundle_, 0777); },
       root ? "B.driver: writable by its group or others" : "place: writable by its group or others"},
  });
}

TEST_F(InstallerTrustTest, LinksAndSpecialFilesAreRefusedNotFollowed) {
  WriteWholeFile(dir_ + "/secret", "TOP-SECRET");
  auto fifo = [](const std::string& path) {
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
  };
  Run({
      {"a link to a file", [&] { fs::create_symlink(dir_ + "/secret", bundle_ + "/Contents/Resources"); },
       "Contents/Resources: a symbolic link"},
      {"a link to a folder", [&] { fs::create_directory_symlink(dir_, bundle_ + "/Contents/Frameworks"); },
       "Contents/Frameworks: a symbolic link"},
      {"a linked Info.plist",
       [&] {
         fs::remove(bundle_ + "/Contents/Info.plist"),
             fs::create_symlink(dir_ + "/secret", bundle_ + "/Contents/Info.plist");
       },
       "Contents/Info.plist: a symbolic link"},
      {"the offered path", [&] { fs::create_directory_symlink(bundle_, place_ + "/L.driver"); },
       "place/L.driver: a symbolic link", place_ + "/L.driver"},
      {"a folder on the path", [&] { fs::create_directory_symlink(place_, dir_ + "/via"); }, "via: a symbolic link",
       dir_ + "/via/B.driver"},
      {"a FIFO inside", [&] { fifo(bundle_ + "/Contents/MacOS/pipe"); },
       "Contents/MacOS/pipe: not a regular file or folder"},
      {"a FIFO as Info.plist", [&] { fifo(bundle_ + "/Contents/Info.plist"); },
       "Contents/Info.plist: not a regular file"},
      {"a file as the bundle", [&] { fs::remove_all(bundle_), WriteWholeFile(bundle_, "x"); },
       "B.driver: not a folder"},
      {"a missing bundle", [&] { fs::remove_all(bundle_); }, "B.driver: not found"},
      {"no version", [&] { MakeBundle(bundle_, std::nullopt); }, "no CFBundleVersion"},
  });
}

TEST_F(InstallerTrustTest, TreesOverTheBoundsAreRefusedAndTreesAtThemInstalled) {
  // The prepared bundle holds Contents, Info.plist, MacOS and payload; Fill adds Resources.
  const size_t prepared = 5;
  Run({
      {"entries at the bound", [&] { Fill(bundle_, kVADMaxBundleEntries - prepared); }, ""},
      {"one entry more", [&] { Fill(bundle_, kVADMaxBundleEntries - prepared + 1); }, "more than 4096 entries"},
      {"folders at the bound", [&] { Nest(bundle_, kVADMaxBundleDepth - 1); }, ""},
      {"one folder deeper", [&] { Nest(bundle_, kVADMaxBundleDepth); }, "nest deeper than 16"},
      {"a sparse file over the byte bound",
       [&] { fs::resize_file(bundle_ + "/Contents/MacOS/payload", kVADMaxBundleBytes + 1); },
       "more than 268435456 bytes"},
      {"a sparse Info.plist of a terabyte", [&] { fs::resize_file(bundle_ + "/Contents/Info.plist", 1ull << 40); },
       "Contents/Info.plist: larger than"},
  });
}

TEST_F(InstallerTrustTest, BadOffersAreRefusedWithAReason) {
  Prepare();
  EXPECT_TRUE(RefusedAndNothingLanded(LVADInstallDriver(nullptr), "no bundle path"));
  EXPECT_TRUE(RefusedAndNothingLanded(LVADInstallDriver(""), "no bundle path"));
  // A path cut to its first 259 bytes would name another bundle.
  std::string longPath = place_ + "/" + std::string(300 - place_.size(), 'a');
  EXPECT_TRUE(RefusedAndNothingLanded(LVADInstallDriver(longPath.c_str()), "longer than 259 bytes"));
}

// Finding: the old copy took the files as they were and kept set-id bits and modes.
TEST_F(InstallerTrustTest, TheCopyIsTheHelpersWithoutSetIdOrForeignWriteBits) {
  Prepare();
  Chmod(bundle_ + "/Contents/MacOS/payload", 06755);
  WriteWholeFile(bundle_ + "/Contents/MacOS/private", "p");
  Chmod(bundle_ + "/Contents/MacOS/private", 0600);
  Chmod(bundle_ + "/Contents/MacOS", 0700);
  ASSERT_EQ(LVADInstallDriver(bundle_.c_str()).eOutcome, LVADInstallOutcome::Installed);
  struct {
    const char* path;
    mode_t mode;
  } expected[] = {{"", 0755},
                  {"/Contents", 0755},
                  {"/Contents/MacOS", 0755},
                  {"/Contents/MacOS/payload", 0755},
                  {"/Contents/MacOS/private", 0600},
                  {"/Contents/Info.plist", 0644}};
  for (const auto& e : expected) {
    struct stat st;
    ASSERT_EQ(lstat((Installed() + e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, geteuid()) << e.path;
  }
}

// Finding: a copy that failed left the system without the driver. One that fails at its last
// entry (names are copied in order) leaves the old bundle and no staging folder.
TEST_F(InstallerTrustTest, ACopyFailingLateLeavesTheOldBundleAndNoStaging) {
  Prepare();
  Fill(bundle_, 50);
  ASSERT_EQ(mkfifo((bundle_ + "/Contents/Resources/zz-pipe").c_str(), 0644), 0);
  EXPECT_TRUE(
      RefusedAndNothingLanded(LVADInstallDriver(bundle_.c_str()), "Contents/Resources/zz-pipe: not a regular file"));
}

// Finding: the check and the copy resolved the offered path separately, so a folder of the
// path swapped for a link to a root-only folder right after the check had that folder copied
// into the plug-in folder, readable by all. A thread swaps the folder "x" of the offered path
// with a link to such a folder, blindly, while the installer is offered the path again and
// again: the secret must never reach the system root, and the real bundle still installs.
TEST_F(InstallerTrustTest, APathSwappedUnderTheInstallerNeverBringsInWhatItPointsTo) {
  const std::string vault = dir_ + "/vault";
  fs::create_directories(vault + "/B.driver/Contents/MacOS");
  WriteWholeFile(vault + "/B.driver/Contents/MacOS/secret.txt", "TOP-SECRET");
  Chmod(vault, 0700);
  MakeBundle(dir_ + "/x/B.driver", "9.0", "real");
  fs::create_directory_symlink(vault, dir_ + "/x-swap");
  const std::string offered = dir_ + "/x/B.driver";

  auto secretIn = [](const std::string& folder) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         it != end; it.increment(error)) {
      if (error) break;
      if (it->path().filename() == "secret.txt") return true;
      if (it->is_regular_file() && ReadWholeFile(it->path()).find("TOP-SECRET") != std::string::npos) return true;
    }
    return false;
  };

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = dir_ + "/x", b = dir_ + "/x-swap";
    while (!stop.load(std::memory_order_relaxed)) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  const int kOffers = 2000;
  int offers = 0, installs = 0, refusals = 0;
  bool leaked = false;
  for (; offers < kOffers && !leaked; ++offers) {
    LVADInstallResult result = LVADInstallDriver(offered.c_str());
    if (result.eOutcome == LVADInstallOutcome::Refused) ++refusals;
    if (Exists(Installed())) {
      ++installs;
      leaked = secretIn(Installed());
      fs::remove_all(Installed());
    }
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(leaked || secretIn(root_))
      << "the root-only folder's secret reached the system root after " << offers << " offers";
  EXPECT_GT(installs, 0) << "the real bundle never installed; " << refusals << " refusals";
}

}  // namespace
