// The driver installer against a private system root. Removal and folder commands run for
// real (inside the root); the audio server's restart commands are recorded, not run.
#include "helper/LVADDriverInstaller.h"
#include "lib/core/LOSVersion.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string TempFolder() {
  char pattern[] = "/tmp/installer-XXXXXX";
  return mkdtemp(pattern);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A bundle folder with an Info.plist (and a version when given) and one payload file.
void MakeBundle(const std::string& path, std::optional<std::string> version, const std::string& payload = "code") {
  std::string contents = path + "/Contents";
  std::filesystem::create_directories(contents + "/MacOS");
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>CFBundleIdentifier</key><string>com.pelkines.test</string>";
  if (version) plist += "<key>CFBundleVersion</key><string>" + *version + "</string>";
  plist += "</dict></plist>\n";
  WriteFile(contents + "/Info.plist", plist);
  WriteFile(contents + "/MacOS/payload", payload);
}

class InstallerTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = TempFolder();
    root_ = dir_ + "/root";
    LVADInstallerSettings settings;
    settings.sSystemRoot = root_;
    settings.fnRunCommand = [this](const char* line) {
      std::string command = line;
      commands_.push_back(command);
      if (command.rfind("systemctl stop", 0) == 0) return stopSucceeds_;
      if (command.rfind("killall", 0) == 0 || command.rfind("systemctl", 0) == 0) return true;
      return std::system(line) == 0;
    };
    ASSERT_TRUE(LVADSetInstallerSettings(std::move(settings)));
    LVADResetFirstRequest();
    UseOSVersion("24.04");
  }
  void TearDown() override {
    _LSetOSVersionSource(nullptr);
    std::filesystem::remove_all(dir_);
  }

  void UseOSVersion(const std::string& version) {
    WriteFile(dir_ + "/os-release", "NAME=Test\nVERSION_ID=\"" + version + "\"\n");
    osRelease_ = dir_ + "/os-release";
    LOSVersionSource source;
    source.pOSReleasePath = osRelease_.c_str();
    _LSetOSVersionSource(&source);
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : commands_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string Installed() const { return LVADInstalledDriverPath(); }

  std::string dir_, root_, osRelease_;
  std::vector<std::string> commands_;
  bool stopSucceeds_ = true;
};

TEST(InstallerVersions, CompareDigitRunsByValue) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"1.10", "1.9", 1}, {"2.0", "2.0", 0}, {"1.9", "1.10", -1}, {"0", "0", 0},
               {"1.2", "1.2.1", -1}, {"10", "9", 1}, {"1.0", "0", 1}};
  for (const auto& c : cases) {
    int result = LVADCompareVersions(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST_F(InstallerTest, InstallsOnlyWhenTheOfferedVersionIsGreater) {
  struct {
    const char* what;
    std::optional<std::string> installed;  // nullopt: no installed driver
    bool installedHasVersion;
    std::optional<std::string> offered;
    bool installs;
  } cases[] = {
      {"1.10 over 1.9", "1.9", true, "1.10", true},
      {"2.0 over 2.0", "2.0", true, "2.0", false},
      {"onto nothing", std::nullopt, false, "1.0", true},
      {"neither versioned", "", false, std::nullopt, false},
      {"older", "3.1", true, "3.0.9", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_);
    commands_.clear();
    if (c.installed) {
      MakeBundle(Installed(), c.installedHasVersion ? c.installed : std::nullopt, "old");
    }
    std::string offered = dir_ + "/offer.driver";
    std::filesystem::remove_all(offered);
    MakeBundle(offered, c.offered, "new");
    LVADInstallDriver(offered.c_str());
    std::string payload = ReadFile(Installed() + "/Contents/MacOS/payload");
    EXPECT_EQ(payload, c.installs ? "new" : (c.installed ? "old" : "")) << c.what;
    if (c.installs) {
      EXPECT_EQ(Count("killall pelkin-audiod"), 1) << c.what;
    }
  }
}

TEST_F(InstallerTest, OnlyTheFirstRequestWithACurrentDriverRestarts) {
  MakeBundle(Installed(), "2.0");
  MakeBundle(dir_ + "/same.driver", "2.0");
  LVADInstallDriver((dir_ + "/same.driver").c_str());
  LVADInstallDriver((dir_ + "/same.driver").c_str());
  EXPECT_EQ(Count("killall"), 1);
  // An install does not use up the first request: the next current one still restarts once.
  LVADResetFirstRequest();
  MakeBundle(dir_ + "/newer.driver", "2.1");
  LVADInstallDriver((dir_ + "/newer.driver").c_str());
  LVADInstallDriver((dir_ + "/newer.driver").c_str());
  LVADInstallDriver((dir_ + "/newer.driver").c_str());
  EXPECT_EQ(Count("killall"), 1 + 2);
}

TEST_F(InstallerTest, LegacyHelperIsRemovedOnlyWithTheLegacyDriver) {
  auto makeLegacyHelper = [&] {
    std::filesystem::create_directories(root_ + "/Library/PrivilegedHelperTools");
    std::filesystem::create_directories(root_ + "/Library/LaunchDaemons");
    WriteFile(LVADLegacyHelperToolPath(), "tool");
    WriteFile(LVADLegacyHelperPlistPath(), "plist");
  };
  makeLegacyHelper();
  MakeBundle(dir_ + "/a.driver", "1.0");
  LVADInstallDriver((dir_ + "/a.driver").c_str());
  EXPECT_TRUE(Exists(LVADLegacyHelperToolPath()));
  EXPECT_TRUE(Exists(LVADLegacyHelperPlistPath()));

  MakeBundle(LVADLegacyDriverPath(), "9.0");
  MakeBundle(dir_ + "/b.driver", "1.1");
  LVADInstallDriver((dir_ + "/b.driver").c_str());
  EXPECT_FALSE(Exists(LVADLegacyDriverPath()));
  EXPECT_FALSE(Exists(LVADLegacyHelperToolPath()));
  EXPECT_FALSE(Exists(LVADLegacyHelperPlistPath()));
  EXPECT_EQ(Count(std::string("systemctl stop ") + kVADLegacyHelperLabel), 1);
  EXPECT_EQ(ReadFile(Installed() + "/Contents/MacOS/payload"), "code");
}

TEST_F(InstallerTest, OfferedPathsReachNoShellAndNoOptionParser) {
  std::string odd = dir_ + "/it's a \"bundle\" $(touch " + dir_ + "/pwned) `touch " + dir_ + "/pwned2`";
  std::filesystem::create_directories(odd);
  ASSERT_TRUE(Exists(odd)) << odd;
  MakeBundle(odd + "/X.driver", "5.0", "odd");
  LVADInstallDriver((odd + "/X.driver").c_str());
  EXPECT_EQ(ReadFile(Installed() + "/Contents/MacOS/payload"), "odd");
  EXPECT_FALSE(Exists(dir_ + "/pwned"));
  EXPECT_FALSE(Exists(dir_ + "/pwned2"));

  // A relative path that looks like an option stays a path.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  MakeBundle(dir_ + "/-v", "6.0", "dash");
  LVADInstallDriver("-v");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(ReadFile(Installed() + "/Contents/MacOS/payload"), "dash");
}

TEST_F(InstallerTest, LinksInTheOfferedBundleAreCopiedAsLinks) {
  WriteFile(dir_ + "/secret", "secret");
  MakeBundle(dir_ + "/linked.driver", "7.0");
  ASSERT_EQ(symlink((dir_ + "/secret").c_str(), (dir_ + "/linked.driver/Contents/Resources").c_str()), 0);
  LVADInstallDriver((dir_ + "/linked.driver").c_str());
  struct stat st;
  ASSERT_EQ(lstat((Installed() + "/Contents/Resources").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the secret's contents must not have been copied into the bundle";
}

TEST_F(InstallerTest, RestartFollowsTheSystemsMajorVersion) {
  struct {
    const char* version;
    bool stopSucceeds;
    std::vector<std::string> expected;
  } cases[] = {
      {"24.04", true, {"killall pelkin-audiod"}},
      {"11.2", true, {"systemctl stop pelkines-audio-server.service", "killall pelkin-audiod"}},
      {"11.2", false, {"systemctl stop pelkines-audio-server.service", "systemctl start pelkines-audio-server.service"}},
  };
  for (const auto& c : cases) {
    UseOSVersion(c.version);
    stopSucceeds_ = c.stopSucceeds;
    commands_.clear();
    LVADRestartAudioServer();
    EXPECT_EQ(commands_, c.expected) << c.version << " stop " << c.stopSucceeds;
  }
}

TEST(InstallerSettings, ValuesThatCannotBeCarriedSafelyAreRefused) {
  for (const char* root : {"relative", "", "/tmp/it's"}) {
    LVADInstallerSettings settings;
    settings.sSystemRoot = root;
    EXPECT_FALSE(LVADSetInstallerSettings(std::move(settings))) << root;
  }
  for (const char* name : {"a;b", "-9", "", "a b", "$(x)"}) {
    LVADInstallerSettings settings;
    settings.sAudioServerProcess = name;
    EXPECT_FALSE(LVADSetInstallerSettings(std::move(settings))) << name;
  }
}

}  // namespace
