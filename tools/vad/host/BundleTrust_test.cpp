#include "tools/vad/host/BundleTrust.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

class BundleTrustTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/vad-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    bundle_ = folder_ + "/Test.driver";
    MakeBundle();
  }
  void TearDown() override { fs::remove_all(folder_); }

  void MakeBundle() {
    fs::remove_all(bundle_);
    fs::create_directories(bundle_ + "/Contents/MacOS");
    std::ofstream(bundle_ + "/Contents/Info.plist") << "<plist/>";
    std::ofstream(bundle_ + "/Contents/MacOS/Test") << "code";
    RemoveGroupAndOtherWrite(folder_);
  }

  std::string folder_, bundle_;
};

TEST_F(BundleTrustTest, RefusesWhatAnotherUserCouldChangeAndNamesIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& bundle, const std::string& outside)> spoil;
    const char* expected;  // "" when the bundle stays trusted
  };
  const Case cases[] = {
      {"an untouched bundle", [](const std::string&, const std::string&) {}, ""},
      {"a group-writable executable",
       [](const std::string& b, const std::string&) {
         fs::permissions(b + "/Contents/MacOS/Test", fs::perms::group_write, fs::perm_options::add);
       },
       "Contents/MacOS/Test is writable by its group"},
      {"an Info.plist anyone may write",
       [](const std::string& b, const std::string&) {
         fs::permissions(b + "/Contents/Info.plist", fs::perms::others_write, fs::perm_options::add);
       },
       "Contents/Info.plist is writable by others"},
      {"a writable bundle folder",
       [](const std::string& b, const std::string&) {
         fs::permissions(b, fs::perms::others_write, fs::perm_options::add);
       },
       "the bundle folder is writable by others"},
      {"a link to a file anyone may write",
       [](const std::string& b, const std::string& outside) {
         std::ofstream(outside + "/shared") << "code";
         fs::permissions(outside + "/shared", fs::perms::others_write, fs::perm_options::add);
         fs::remove(b + "/Contents/MacOS/Test");
         fs::create_symlink(outside + "/shared", b + "/Contents/MacOS/Test");
       },
       "the target of Contents/MacOS/Test is writable by others"},
      {"a linked folder holding a writable file",
       [](const std::string& b, const std::string& outside) {
         fs::create_directories(outside + "/lib");
         std::ofstream(outside + "/lib/code") << "code";
         fs::permissions(outside + "/lib/code", fs::perms::group_write, fs::perm_options::add);
         fs::create_symlink(outside + "/lib", b + "/Contents/Resources");
       },
       "lib/code is writable by its group"},
      {"a link to a root-owned file that only root may write",
       [](const std::string& b, const std::string&) { fs::create_symlink("/etc/hostname", b + "/Contents/hostname"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeBundle();
    const std::string outside = folder_ + "/outside";
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    c.spoil(bundle_, outside);
    std::string why;
    const bool trusted = IsBundleTrusted(bundle_, geteuid(), why);
    if (*c.expected == 0) {
      EXPECT_TRUE(trusted) << why;
    } else {
      EXPECT_FALSE(trusted);
      EXPECT_NE(why.find(c.expected), std::string::npos) << why;
    }
    fs::remove_all(outside);
  }
}

TEST_F(BundleTrustTest, RefusesFilesOfAnotherUser) {
  // As root the file is given away; otherwise the host is taken to run as someone else, so
  // that the files (ours, not root's) belong to neither root nor the host.
  uid_t host = geteuid();
  if (geteuid() == 0) {
    ASSERT_EQ(chown((bundle_ + "/Contents/MacOS/Test").c_str(), 65534, 65534), 0);
  } else {
    host = geteuid() + 1;
  }
  std::string why;
  EXPECT_FALSE(IsBundleTrusted(bundle_, host, why));
  EXPECT_NE(why.find("neither root nor the audio server's user " + std::to_string(host)), std::string::npos) << why;
}

}  // namespace
