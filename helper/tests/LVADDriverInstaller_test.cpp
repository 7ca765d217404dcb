// The driver installer against a private system root: deciding by version, the legacy
// driver, the restart commands and paths that no shell or option parser may see.
#include "helper/tests/InstallerTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace installer_test;

// Text order would put "1.10" before "1.9"; as numbers, 10 is greater than 9. When one version is
// the start of the other, the longer one is greater, as with "1.2.1" and "1.2".
TEST(InstallerVersions, CompareDigitRunsByValue) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"1.10", "1.9", 1},   {"2.0", "2.0", 0}, {"1.9", "1.10", -1}, {"0", "0", 0},
               {"1.2", "1.2.1", -1}, {"10", "9", 1},    {"1.0", "0", 1}};
  for (const auto& c : cases) {
    int result = LVADCompareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test fixes its sign and not its size.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST_F(InstallerTest, InstallsOnlyWhenTheOfferedVersionIsGreater) {
  struct {
    const char* what;
    std::optional<std::string> installed;  // nullopt: no installed driver
    // False, with a bundle installed, leaves CFBundleVersion out of its Info.plist. That is how
    // "neither versioned" differs from "onto nothing", where there is no bundle at all.
    bool installedHasVersion;
    std::optional<std::string> offered;
    bool installs;
    LVADInstallOutcome outcome;
  } cases[] = {
      {"1.10 over 1.9", "1.9", true, "1.10", true, LVADInstallOutcome::Installed},
      {"2.0 over 2.0", "2.0", true, "2.0", false, LVADInstallOutcome::AlreadyCurrent},
      {"onto nothing", std::nullopt, false, "1.0", true, LVADInstallOutcome::Installed},
      {"neither versioned", "", false, std::nullopt, false, LVADInstallOutcome::Refused},
      {"older", "3.1", true, "3.0.9", false, LVADInstallOutcome::AlreadyCurrent},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty root and an empty command list, so neither a payload nor a
    // restart from the case before can satisfy its checks.
    std::filesystem::remove_all(root_);
    commands_.clear();
    if (c.installed) {
      MakeBundle(Installed(), c.installedHasVersion ? c.installed : std::nullopt, "old");
    }
    std::string offered = dir_ + "/offer.driver";
    std::filesystem::remove_all(offered);
    MakeBundle(offered, c.offered, "new");
    LVADInstallResult result = LVADInstallDriver(offered.c_str());
    EXPECT_EQ(result.eOutcome, c.outcome) << c.what << ": " << result.sReason;
    // Only an install leaves the reason empty; an offer that finds the driver current carries one
    // too, just like a refusal.
    EXPECT_EQ(result.sReason.empty(), c.installs) << c.what << ": " << result.sReason;
    EXPECT_EQ(Payload(), c.installs ? "new" : (c.installed ? "old" : "")) << c.what;
    // The restart is checked only for installs, because an offer that finds the driver current can
    // restart the server as well when it is the first such request.
    if (c.installs) {
      EXPECT_EQ(Count("killall pelkin-audiod"), 1) << c.what;
    }
  }
}

// Offers the same version repeatedly and counts restarts through the recorded killall commands,
// which the fixture does not run.
TEST_F(InstallerTest, OnlyTheFirstRequestWithACurrentDriverRestarts) {
  MakeBundle(Installed(), "2.0");
  MakeBundle(dir_ + "/same.driver", "2.0");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(LVADInstallDriver((dir_ + "/same.driver").c_str()).eOutcome, LVADInstallOutcome::AlreadyCurrent);
  }
  EXPECT_EQ(Count("killall"), 1);
  // An install does not use up the first request: the next current one still restarts once.
  LVADResetFirstRequest();
  MakeBundle(dir_ + "/newer.driver", "2.1");
  const LVADInstallOutcome expected[] = {LVADInstallOutcome::Installed, LVADInstallOutcome::AlreadyCurrent,
                                         LVADInstallOutcome::AlreadyCurrent};
  for (LVADInstallOutcome outcome : expected) {
    EXPECT_EQ(LVADInstallDriver((dir_ + "/newer.driver").c_str()).eOutcome, outcome);
  }
  // On top of the one restart counted above, the install adds one and the first current offer
  // after it adds another; the last offer adds none, which makes three.
  EXPECT_EQ(Count("killall"), 1 + 2);
}

// The same legacy helper files are present for both installs. The first finds no legacy driver and
// must leave them alone; the second finds one and must remove the driver, the tool and the plist
// together.
TEST_F(InstallerTest, LegacyHelperIsRemovedOnlyWithTheLegacyDriver) {
  auto makeLegacyHelper = [&] {
    std::filesystem::create_directories(root_ + "/Library/PrivilegedHelperTools");
    std::filesystem::create_directories(root_ + "/Library/LaunchDaemons");
    WriteWholeFile(LVADLegacyHelperToolPath(), "tool");
    WriteWholeFile(LVADLegacyHelperPlistPath(), "plist");
  };
  makeLegacyHelper();
  MakeBundle(dir_ + "/a.driver", "1.0");
  EXPECT_EQ(LVADInstallDriver((dir_ + "/a.driver").c_str()).eOutcome, LVADInstallOutcome::Installed);
  EXPECT_TRUE(Exists(LVADLegacyHelperToolPath()));
  EXPECT_TRUE(Exists(LVADLegacyHelperPlistPath()));

  // The legacy driver's 9.0 is above the offered 1.1, yet the install must go ahead: the offer is
  // measured against the installed 1.0, not against the legacy bundle.
  MakeBundle(LVADLegacyDriverPath(), "9.0");
  MakeBundle(dir_ + "/b.driver", "1.1");
  EXPECT_EQ(LVADInstallDriver((dir_ + "/b.driver").c_str()).eOutcome, LVADInstallOutcome::Installed);
  EXPECT_FALSE(Exists(LVADLegacyDriverPath()));
  EXPECT_FALSE(Exists(LVADLegacyHelperToolPath()));
  EXPECT_FALSE(Exists(LVADLegacyHelperPlistPath()));
  // The command list is not cleared between the installs, so this allows one stop over both of
  // them.
  EXPECT_EQ(Count(std::string("systemctl stop ") + kVADLegacyHelperLabel), 1);
  EXPECT_EQ(Payload(), "code");
}

TEST_F(InstallerTest, OfferedPathsReachNoShellAndNoOptionParser) {
  // If a shell ever expanded this path, its two touch commands would create pwned and pwned2 in
  // dir_, which the checks below look for. Since dir_ contains slashes, the string names a chain
  // of nested folders rather than a single one.
  std::string odd = dir_ + "/it's a \"bundle\" $(touch " + dir_ + "/pwned) `touch " + dir_ + "/pwned2`";
  std::filesystem::create_directories(odd);
  ASSERT_TRUE(Exists(odd)) << odd;
  MakeBundle(odd + "/X.driver", "5.0", "odd");
  EXPECT_EQ(LVADInstallDriver((odd + "/X.driver").c_str()).eOutcome, LVADInstallOutcome::Installed);
  EXPECT_EQ(Payload(), "odd");
  EXPECT_FALSE(Exists(dir_ + "/pwned"));
  EXPECT_FALSE(Exists(dir_ + "/pwned2"));

  // A relative path that looks like an option stays a path.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The version has to be above the 5.0 installed just before, or the offer would be answered as
  // already current and nothing copied.
  MakeBundle(dir_ + "/-v", "6.0", "dash");
  LVADInstallResult result = LVADInstallDriver("-v");
  // The working folder is restored before the outcome is checked, so a failed expectation cannot
  // leave later tests running inside the scratch folder.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result.eOutcome, LVADInstallOutcome::Installed) << result.sReason;
  EXPECT_EQ(Payload(), "dash");
}

// A link would make root copy whatever it points to; the bundle is refused instead.
TEST_F(InstallerTest, LinksInTheOfferedBundleAreRefused) {
  WriteWholeFile(dir_ + "/secret", "secret");
  MakeBundle(dir_ + "/linked.driver", "7.0");
  // The link points to an existing file, so the refusal is due to the link itself and not to a
  // missing target.
  ASSERT_EQ(symlink((dir_ + "/secret").c_str(), (dir_ + "/linked.driver/Contents/Resources").c_str()), 0);
  LVADInstallResult result = LVADInstallDriver((dir_ + "/linked.driver").c_str());
  EXPECT_EQ(result.eOutcome, LVADInstallOutcome::Refused);
  EXPECT_EQ(result.sReason, "Contents/Resources: a symbolic link");
  // Nothing was installed earlier in this test, so any bundle found here could only have come from
  // the refused offer.
  EXPECT_FALSE(Exists(Installed())) << "the secret's contents must not have been copied into the bundle";
}

// On 24.04 a killall alone is expected. On 11.2 the service is signalled through systemctl first,
// and the answer picks the second step: killall after a success, a start of the service after a
// failure.
TEST_F(InstallerTest, RestartFollowsTheSystemsMajorVersion) {
  struct {
    const char* version;
    bool stopSucceeds;
    std::vector<std::string> expected;
  } cases[] = {
      {"24.04", true, {"killall pelkin-audiod"}},
      {"11.2", true, {"systemctl kill --signal=SIGTERM pelkines-audio-server.service", "killall pelkin-audiod"}},
      {"11.2",
       false,
       {"systemctl kill --signal=SIGTERM pelkines-audio-server.service",
        "systemctl start pelkines-audio-server.service"}},
  };
  for (const auto& c : cases) {
    UseOSVersion(c.version);
    // The fixture's command runner returns this value for "systemctl stop" and "systemctl kill";
    // the start and killall commands succeed in either case.
    stopSucceeds_ = c.stopSucceeds;
    commands_.clear();
    LVADRestartAudioServer();
    // Comparing the whole list also fixes the order and rules out extra commands.
    EXPECT_EQ(commands_, c.expected) << c.version << " stop " << c.stopSucceeds;
  }
}

// The root must be an absolute path without a single quote. The process name ends up as an
// argument of killall, where "-9" would read as an option, "a b" as two names, and "a;b" or "$(x)"
// as shell syntax.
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
