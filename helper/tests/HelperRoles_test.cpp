// Who may ask the helper for what: the role table on its own, and the real helper with
// peers run as other users.
#include "helper/LVADHelperRoles.h"
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uid_t kSelf = 1000;
constexpr uid_t kAudioServerUser = 4301;
constexpr gid_t kRecorderGroup = 4302;
constexpr gid_t kAdminGroup = 4303;

// The ids are given as decimal text, so the roles can be tested without any such account or group
// on the machine.
LVADRoleSettings NumberedSettings(bool admitOwnUser) {
  LVADRoleSettings settings;
  settings.sAudioServerUser = std::to_string(kAudioServerUser);
  settings.sRecorderGroup = std::to_string(kRecorderGroup);
  settings.sAdministratorGroup = std::to_string(kAdminGroup);
  settings.bAdmitOwnUser = admitOwnUser;
  return settings;
}

// Each case asks a policy about one peer and one role. After the first number a peer lists its
// uid, its primary gid and its supplementary groups: {1, 2000, 2000, {7, 4302}} is a recorder
// because 4302 is among the groups, although neither its uid nor its primary gid says so.
TEST(HelperRoles, EachRoleAdmitsRootAndItsHoldersOnly) {
  struct Case {
    const char* what;
    LVADPeerCredentials peer;
    LVADRole role;
    bool admitOwnUser;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"root holds every role", {1, 0, 0, {}}, LVADRole::Administrator, false, true},
      {"the audio server's user asks for the endpoint",
       {1, kAudioServerUser, 9, {}},
       LVADRole::AudioServer,
       false,
       true},
      {"the audio server's user may not register one", {1, kAudioServerUser, 9, {}}, LVADRole::Recorder, false, false},
      {"the audio server's user may not install", {1, kAudioServerUser, 9, {}}, LVADRole::Administrator, false, false},
      {"a recorder by supplementary group", {1, 2000, 2000, {7, kRecorderGroup}}, LVADRole::Recorder, false, true},
      {"a recorder by primary group", {1, 2000, kRecorderGroup, {}}, LVADRole::Recorder, false, true},
      {"a recorder may not ask for the endpoint", {1, 2000, kRecorderGroup, {}}, LVADRole::AudioServer, false, false},
      {"a recorder may not install", {1, 2000, 2000, {kRecorderGroup}}, LVADRole::Administrator, false, false},
      {"an administrator installs", {1, 2000, 2000, {kAdminGroup}}, LVADRole::Administrator, false, true},
      {"a group id equal to the audio server's uid is no user",
       {1, 2000, kAudioServerUser, {kAudioServerUser}},
       LVADRole::AudioServer,
       false,
       false},
      {"any other user holds nothing", {1, 2000, 2000, {}}, LVADRole::Recorder, false, false},
      {"the helper's own user, not widened", {1, kSelf, kSelf, {}}, LVADRole::AudioServer, false, false},
      {"the helper's own user, widened", {1, kSelf, kSelf, {}}, LVADRole::Administrator, true, true},
      {"widening admits only the helper's own user", {1, 2000, 2000, {}}, LVADRole::Recorder, true, false},
  };
  for (const Case& c : cases) {
    // The policy is built anew for each case because admitting the helper's own user is part of
    // its settings, not of the question put to it.
    LVADRolePolicy policy(NumberedSettings(c.admitOwnUser), kSelf);
    std::string why;
    EXPECT_EQ(policy.Admits(c.role, c.peer, &why), c.admitted) << c.what;
    if (!c.admitted) {
      // A refusal must name the role that was lacking, so that whoever reads the reason can tell
      // which one to grant.
      EXPECT_NE(why.find(LVADRoleRuleFor(c.role).szName), std::string::npos) << c.what << ": " << why;
    }
  }
}

// A name that cannot be resolved must close its role to everybody but root, not open it.
TEST(HelperRoles, NamesThatDoNotExistAdmitOnlyRoot) {
  LVADRoleSettings settings;
  settings.sAudioServerUser = "pelkines-test-no-such-user";
  settings.sRecorderGroup = "pelkines-test-no-such-group";
  settings.sAdministratorGroup = "";
  LVADRolePolicy policy(settings, kSelf);
  for (LVADRole role : {LVADRole::AudioServer, LVADRole::Recorder, LVADRole::Administrator}) {
    std::string why;
    EXPECT_TRUE(policy.Admits(role, {1, 0, 0, {}}, nullptr));
    // The peer carries group 0 on purpose: if an unknown group fell back to id 0, this peer would
    // be taken for a holder of the role.
    EXPECT_FALSE(policy.Admits(role, {1, 2000, 2000, {0, 1, 2}}, &why));
    EXPECT_NE(why.find("does not exist"), std::string::npos) << why;
  }
}

// The lookup gives a rule for a key that needs a role and nullptr for a key that needs none, so a
// new privileged key belongs in the first group here and an ordinary one in the second.
TEST(HelperRoles, EveryPrivilegedMessageNeedsARoleAndNoOtherDoes) {
  EXPECT_EQ(LVADRoleRuleForKey("REQUEST_ENDPOINT")->eRole, LVADRole::AudioServer);
  EXPECT_EQ(LVADRoleRuleForKey("NEW_ENDPOINT")->eRole, LVADRole::Recorder);
  EXPECT_EQ(LVADRoleRuleForKey("LOAD_DRIVER")->eRole, LVADRole::Administrator);
  for (const char* key : {"CLOSE_ENDPOINT", "AUDIO_DATA", "START_RECORDING", "STOP_RECORDING", "VOLUME_CHANGED", ""}) {
    EXPECT_EQ(LVADRoleRuleForKey(key), nullptr) << key;
  }
}

// The real helper, run as root, with peers run as other users through setpriv.
class HelperRolesOnTheDaemon : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, but TearDown still runs.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run peers as other users";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv (util-linux)";
    dir_ = scratch_.Path();
    ASSERT_FALSE(dir_.empty());
    // Other users must reach the service socket in it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    log_ = dir_ + "/helper.log";
    helper_ = std::make_unique<ChildProcess>();
    // No --trust-own-user: the roles are the deployment's, with numbers for the test.
    ASSERT_TRUE(helper_->Start(HelperTestLaunch(
        {HELPER_PATH, "--foreground", "--service-dir", dir_, "--only-allowed", "--allow-executable", PEER_PATH,
         "--system-root", dir_ + "/root", "--audio-server-process", "helper-roles-none", "--audio-server-user",
         std::to_string(kAudioServerUser), "--recorder-group", std::to_string(kRecorderGroup), "--admin-group",
         std::to_string(kAdminGroup), "--log-level", "debug"},
        {}, log_)));
    // Peers connect only after this line is in the log, so no test races the helper's start.
    ASSERT_TRUE(WaitUntil([&] { return FileContains(log_, "serving "); })) << ReadWholeFile(log_);
  }
  void TearDown() override {
    // The pointer is still null when SetUp skipped before creating the helper.
    if (helper_) {
      helper_->Signal(SIGTERM);
      helper_->WaitExitCode();
    }
  }

  // A peer run as `uid` with the supplementary `groups` (none when empty).
  std::unique_ptr<ChildProcess> PeerAs(uid_t uid, const std::vector<gid_t>& groups = {}) {
    // The primary group gets the same number as the user, so a role's group reaches the peer only
    // through the groups argument.
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid)};
    // setpriv wants to be told what becomes of the supplementary groups when it changes the gid;
    // clearing them also keeps the peer from inheriting those of root.
    if (groups.empty()) {
      argv.push_back("--clear-groups");
    } else {
      std::string list;
      // Joins the ids with commas and no leading one: 4302 and 7 become "4302,7".
      for (gid_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
      argv.push_back("--groups=" + list);
    }
    // setpriv replaces itself with this program, so the peer runs as the admitted executable and
    // keeps the pid of the started child.
    argv.push_back(PEER_PATH);
    auto peer = std::make_unique<ChildProcess>();
    EXPECT_TRUE(peer->Start(HelperTestLaunch(argv, {"PELKIN_XPC_SERVICE_DIR=" + dir_})));
    // The peer prints nothing for a successful connect, so there is no line to wait for; the next
    // line read belongs to a later command.
    peer->WriteLine("connect");
    return peer;
  }
  std::string Log() const { return ReadWholeFile(log_); }

  // Members are destroyed in reverse order, so the folder outlives the helper that uses it.
  TempFolder scratch_{"helper-roles-"};
  std::string dir_, log_;
  std::unique_ptr<ChildProcess> helper_;
};

// The stranger runs the one admitted program, so the program check lets it in and only its missing
// roles stand in its way. The steps build on each other: the refusals come first, while the log
// holds nothing else, and the role holders follow.
TEST_F(HelperRolesOnTheDaemon, AnotherUserRunningAnAdmittedProgramGetsNothingItsRolesDoNotAllow) {
  constexpr uid_t kStranger = 65534;
  auto stranger = PeerAs(kStranger);
  stranger->WriteLine("load 1 " + dir_ + "/any.driver");
  // The true only says that the request was answered; the refusal itself is in the outcome text.
  EXPECT_EQ(stranger->NextLine(), "reply 1 LOAD_DRIVER_REPLY=true outcome=refused: not allowed to install drivers");
  stranger->WriteLine("new-endpoint 2");
  EXPECT_EQ(stranger->NextLine(), "reply 2 NEW_ENDPOINT_REPLY=false");
  stranger->WriteLine("request 3");
  // A refused request looks to the peer just like one made when no endpoint is stored, as the
  // audio server's own request below shows, so the log has to tell the two apart.
  EXPECT_EQ(stranger->NextLine(), "reply 3 empty");
  const std::string log = Log();
  EXPECT_EQ(log.find("driver offered"), std::string::npos) << "the installer ran for a stranger: " << log;
  EXPECT_EQ(log.find("endpoint stored"), std::string::npos) << log;
  EXPECT_EQ(log.find("requester set"), std::string::npos) << log;
  // One refusal for each of the three requests above.
  EXPECT_EQ(CountOccurrences(log, "refused "), 3) << log;
  EXPECT_NE(log.find("refused LOAD_DRIVER from peer pid=" + std::to_string(stranger->Pid()) + " uid=65534"),
            std::string::npos)
      << log;

  // Holders of the roles are served, and a stranger's refused request made it no requester:
  // the recorder's endpoint goes to the audio server only.
  auto audioServer = PeerAs(kAudioServerUser);
  // This comes before any endpoint exists, so the answer is empty, but it makes the audio server
  // the requester to whom the later endpoint is pushed.
  audioServer->WriteLine("request 4");
  EXPECT_EQ(audioServer->NextLine(), "reply 4 empty");
  // The recorder has the stranger's uid and differs only by its supplementary group, so it is the
  // group that grants the role.
  auto recorder = PeerAs(kStranger, {kRecorderGroup});
  recorder->WriteLine("new-endpoint 5");
  EXPECT_EQ(audioServer->NextLine(), "push SEND_ENDPOINT");
  // The reply and the pushed endpoint's hello come on two connections, in either order.
  std::set<std::string> lines{recorder->NextLine(), recorder->NextLine()};
  EXPECT_EQ(lines, (std::set<std::string>{"reply 5 NEW_ENDPOINT_REPLY=true", "endpoint-hello"}));
  stranger->WriteLine("request 6");
  // Had the endpoint been pushed to the stranger earlier, its push line would be read here first
  // and fail the comparison as well.
  EXPECT_EQ(stranger->NextLine(), "reply 6 empty") << "a stranger was handed the recorder's endpoint";
  // An administrator who is not root may offer only what root already trusts: a bundle of
  // the administrator's own would run as root in the audio server.
  const std::string bundle = dir_ + "/own.driver";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::FILE* plist = std::fopen((bundle + "/Contents/Info.plist").c_str(), "w");
  ASSERT_NE(plist, nullptr);
  std::fputs(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>99.0</string>"
      "</dict></plist>",
      plist);
  std::fclose(plist);
  // The iterator visits what is inside the bundle but not the bundle folder, which therefore gets
  // its own lchown below. The test runs as root, so without both steps the bundle would belong to
  // root.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
    ASSERT_EQ(lchown(entry.path().c_str(), kStranger, kStranger), 0);
  }
  ASSERT_EQ(lchown(bundle.c_str(), kStranger, kStranger), 0);
  auto administrator = PeerAs(kStranger, {kAdminGroup});
  administrator->WriteLine("load 7 " + bundle);
  const std::string answer = administrator->NextLine();
  // A result of 0 from rfind with position 0 means that the answer starts with this text; the
  // reason follows it.
  EXPECT_EQ(answer.rfind("reply 7 LOAD_DRIVER_REPLY=true outcome=refused: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("owned by uid 65534"), std::string::npos) << answer;
  // This line is absent from the log after the stranger's attempt above, so here the role check
  // passed and the refusal came from looking at the bundle.
  EXPECT_NE(Log().find("driver offered: " + bundle), std::string::npos) << "an administrator's offer is looked at";
  // The helper was started with this folder as its system root, so an installed driver would
  // appear here.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/root/Library/Audio/Plug-Ins/HAL/PelkinESVirtualAudioDevice.driver"));
}

}  // namespace
