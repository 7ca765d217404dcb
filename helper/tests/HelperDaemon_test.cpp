// The real helper process with client processes in the roles of the recorder and the driver.
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace {

// Runs the helper as a separate process in a scratch folder and drives it through peer programs,
// which take one command per line and print one line for each reply or push. The folder ties the
// processes together: it holds the service socket, the log and the root that installs go under,
// and peers find it through PELKIN_XPC_SERVICE_DIR. A peer may start only after StartHelper has
// seen the "serving" line. What peers cannot observe, such as the order of sends or a refusal's
// reason, is read from the log. The command-line test at the end needs no running service and
// launches the binary once per case.
const std::string kService = "com.pelkines.PelkinESVadHelper";

// SetUp only prepares paths, because some tests must first create the log file or a notify socket
// and pass extra environment. Each test therefore calls StartHelper itself, and helper_ stays null
// until then.
class HelperDaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = scratch_.Path();
    ASSERT_FALSE(dir_.empty());
    log_ = dir_ + "/helper.log";
  }
  void TearDown() override {
    // Null when the test never started a helper, or stopped it itself and reset the pointer.
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so the check covers that too.
    // Waiting after the signal keeps the process from outliving the test's folder.
    if (helper_) {
      helper_->Signal(SIGTERM);
      helper_->WaitExitCode();
    }
  }

  // Only PEER_PATH is allowed, which is what makes INTRUDER_PATH a refused program. The system
  // root keeps installs inside the scratch folder, and the audio server name is a made-up one
  // because an install runs killall on it.
  std::vector<std::string> HelperArgs() const {
    return {HELPER_PATH,
            "--foreground",
            "--trust-own-user",
            "--service-dir",
            dir_,
            "--only-allowed",
            "--allow-executable",
            PEER_PATH,
            "--system-root",
            dir_ + "/root",
            "--audio-server-process",
            "helperd-test-none",
            "--log-level",
            "debug"};
  }
  // A failed ASSERT in here returns from this function only, not from the test that called it.
  void StartHelper(std::vector<std::string> extraEnv = {}) {
    helper_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(helper_->Start(HelperTestLaunch(HelperArgs(), extraEnv, log_)));
    ASSERT_TRUE(WaitUntil([&] { return FileContains(log_, "serving " + kService); })) << ReadWholeFile(log_);
  }
  // A client that has joined the helper's service.
  std::unique_ptr<ChildProcess> StartPeer(const char* program = PEER_PATH) {
    auto peer = std::make_unique<ChildProcess>();
    // EXPECT, not ASSERT: ASSERT returns without a value, which a function returning a pointer
    // cannot do.
    EXPECT_TRUE(peer->Start(HelperTestLaunch({program}, {"PELKIN_XPC_SERVICE_DIR=" + dir_})));
    // Tests read no line for this command; the first line they expect belongs to their first
    // request.
    peer->WriteLine("connect");
    return peer;
  }
  std::string Log() const { return ReadWholeFile(log_); }

  TempFolder scratch_{"helperd-"};
  std::string dir_;
  std::string log_;
  std::unique_ptr<ChildProcess> helper_;
};

TEST_F(HelperDaemonTest, RequestBeforeEndpointIsAnsweredEmptyThenPushedAfterTheReply) {
  StartHelper();
  auto driver = StartPeer();
  auto recorder = StartPeer();
  driver->WriteLine("request 1");
  // No endpoint exists yet, so the answer is empty, but the helper remembers this peer as the
  // requester. That is why the push below reaches it without a second request.
  EXPECT_EQ(driver->NextLine(), "reply 1 empty");
  recorder->WriteLine("new-endpoint 2");
  EXPECT_EQ(driver->NextLine(), "push SEND_ENDPOINT");
  // The reply, and the endpoint handed over leading to the recorder. The two arrive on two
  // connections of the recorder, each with its own queue, so they may print in either order;
  // the helper's log below shows the order it sent them in.
  std::set<std::string> lines{recorder->NextLine(), recorder->NextLine()};
  EXPECT_EQ(lines, (std::set<std::string>{"reply 2 NEW_ENDPOINT_REPLY=true", "endpoint-hello"}));
  std::string log = Log();
  size_t replied = log.find("replied NEW_ENDPOINT_REPLY");
  size_t pushed = log.find("pushed SEND_ENDPOINT");
  // Both must be found before they are compared: npos is the largest size_t, so a missing push
  // line would otherwise pass as coming later than the reply.
  ASSERT_NE(replied, std::string::npos) << log;
  ASSERT_NE(pushed, std::string::npos) << log;
  EXPECT_LT(replied, pushed) << "the reply goes out before the push";
}

TEST_F(HelperDaemonTest, EndpointBeforeRequestIsAnsweredAtOnce) {
  StartHelper();
  auto recorder = StartPeer();
  recorder->WriteLine("new-endpoint 1");
  EXPECT_EQ(recorder->NextLine(), "reply 1 NEW_ENDPOINT_REPLY=true");
  // The driver starts only after the endpoint was accepted, so the helper must have kept it. It
  // then travels in the reply itself, with no push.
  auto driver = StartPeer();
  driver->WriteLine("request 2");
  EXPECT_EQ(driver->NextLine(), "reply 2 endpoint");
  EXPECT_EQ(recorder->NextLine(), "endpoint-hello");
}

TEST_F(HelperDaemonTest, OnlyTheLatestRequesterIsPushedToOncePerEndpoint) {
  StartHelper();
  auto first = StartPeer();
  auto second = StartPeer();
  auto recorder = StartPeer();
  first->WriteLine("request 1");
  EXPECT_EQ(first->NextLine(), "reply 1 empty");
  second->WriteLine("request 2");
  EXPECT_EQ(second->NextLine(), "reply 2 empty");
  // The second round shows that a push does not use up the requester: the same peer gets the next
  // endpoint without asking again.
  for (int round = 0; round < 2; ++round) {
    recorder->WriteLine("new-endpoint e" + std::to_string(round));
    EXPECT_EQ(recorder->NextLine(), "reply e" + std::to_string(round) + " NEW_ENDPOINT_REPLY=true");
    EXPECT_EQ(second->NextLine(), "push SEND_ENDPOINT") << "round " << round;
    EXPECT_EQ(recorder->NextLine(), "endpoint-hello");
  }
  // Anything pushed to the first would arrive before this reply on its connection.
  first->WriteLine("request 3");
  EXPECT_EQ(first->NextLine(), "reply 3 endpoint");
}

TEST_F(HelperDaemonTest, IgnoredKeysAreAnsweredByNothing) {
  StartHelper();
  auto peer = StartPeer();
  int id = 0;
  for (const char* key : {"CLOSE_ENDPOINT", "START_RECORDING", "STOP_RECORDING", "AUDIO_DATA", "VOLUME_CHANGED"}) {
    // For the first key the peer sends x0 and then r0; an answer to x0 would be read where "reply
    // r0 empty" is expected.
    peer->WriteLine("send x" + std::to_string(id) + " " + key);
    peer->WriteLine("request r" + std::to_string(id));
    // Messages of one connection are handled in order: had the ignored one been answered, its
    // reply would come first.
    EXPECT_EQ(peer->NextLine(), "reply r" + std::to_string(id) + " empty") << key;
    ++id;
  }
}

TEST_F(HelperDaemonTest, LoadDriverIsAlwaysAnsweredTrueWithWhatItCameTo) {
  StartHelper();
  auto peer = StartPeer();
  peer->WriteLine("load 1 " + dir_ + "/no such bundle.driver");
  // rfind with position 0 matches only at the start of the line, so this is a prefix test. The
  // reason after "refused: " is left open.
  EXPECT_EQ(peer->NextLine().rfind("reply 1 LOAD_DRIVER_REPLY=true outcome=refused: ", 0), 0u);
}

TEST_F(HelperDaemonTest, LoadDriverInstallsANewerBundleUnderTheSystemRoot) {
  StartHelper();
  // The name holds spaces, a command substitution and something like an option. The install
  // succeeds only if the path is taken literally all the way through.
  std::string bundle = dir_ + "/offer $(x) -y.driver";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::FILE* plist = std::fopen((bundle + "/Contents/Info.plist").c_str(), "w");
  ASSERT_NE(plist, nullptr);
  std::fputs(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.10</string>"
      "</dict></plist>",
      plist);
  std::fclose(plist);
  auto recorder = StartPeer();
  recorder->WriteLine("load 1 " + bundle);
  EXPECT_EQ(recorder->NextLine(), "reply 1 LOAD_DRIVER_REPLY=true outcome=installed");
  // The bundle lands under the driver's fixed name, whatever the offered folder was called.
  EXPECT_TRUE(std::filesystem::exists(
      dir_ + "/root/Library/Audio/Plug-Ins/HAL/PelkinESVirtualAudioDevice.driver/Contents/Info.plist"));
  // The process name is the one given in HelperArgs; the line shows that the install went on to
  // restart the audio server.
  EXPECT_NE(Log().find("running: killall helperd-test-none"), std::string::npos) << Log();
}

TEST_F(HelperDaemonTest, ARequesterThatGoesAwayIsForgottenAndNeverSentTo) {
  StartHelper();
  auto driver = StartPeer();
  driver->WriteLine("request 1");
  EXPECT_EQ(driver->NextLine(), "reply 1 empty");
  driver->WriteLine("quit");
  EXPECT_EQ(driver->WaitExitCode(), 0);
  // The process exiting is not enough: the helper must also have noticed the lost connection, or
  // the new endpoint below could still find the old requester in place.
  ASSERT_TRUE(WaitUntil([&] { return FileContains(log_, "requester removed"); })) << Log();
  auto recorder = StartPeer();
  recorder->WriteLine("new-endpoint 2");
  EXPECT_EQ(recorder->NextLine(), "reply 2 NEW_ENDPOINT_REPLY=true");
  // The helper serves on, and pushes to no one.
  auto next = StartPeer();
  next->WriteLine("request 3");
  EXPECT_EQ(next->NextLine(), "reply 3 endpoint");
  EXPECT_EQ(CountOccurrences(Log(), "pushed SEND_ENDPOINT"), 0) << Log();
}

TEST_F(HelperDaemonTest, APeerOutsideTheRequirementIsRefusedUnread) {
  StartHelper();
  auto intruder = StartPeer(INTRUDER_PATH);
  intruder->WriteLine("request 1");
  EXPECT_EQ(intruder->NextLine(), "reply 1 error");
  std::string log = Log();
  // The pid ties the log line to this very process.
  std::string line = "refused peer pid=" + std::to_string(intruder->Pid());
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("exe=") + INTRUDER_PATH + ": executable not allowed"), std::string::npos) << log;
  EXPECT_EQ(log.find("requester set"), std::string::npos) << "its request must not have been read";
  // Its request did not make it the requester: a new endpoint is pushed to no one.
  auto recorder = StartPeer();
  recorder->WriteLine("new-endpoint 2");
  EXPECT_EQ(recorder->NextLine(), "reply 2 NEW_ENDPOINT_REPLY=true");
  EXPECT_EQ(CountOccurrences(Log(), "pushed SEND_ENDPOINT"), 0);
}

TEST_F(HelperDaemonTest, LogLinesCarryJournalLevelsWhenStandardErrorIsTheJournal) {
  // Standard error is the log file; JOURNAL_STREAM naming it stands for the journal's stream.
  {
    // The file must exist before the helper starts, since its device and inode numbers go into the
    // environment.
    std::FILE* touch = std::fopen(log_.c_str(), "a");
    ASSERT_NE(touch, nullptr);
    std::fclose(touch);
  }
  struct stat st;
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  // JOURNAL_STREAM has the form device:inode, both in decimal.
  StartHelper({"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  auto intruder = StartPeer(INTRUDER_PATH);
  intruder->WriteLine("request 1");
  EXPECT_EQ(intruder->NextLine(), "reply 1 error");
  // The helper is stopped first so that the log is complete, shutdown lines included, when every
  // line is checked.
  helper_->Signal(SIGTERM);
  EXPECT_EQ(helper_->WaitExitCode(), 0);
  helper_.reset();
  std::string log = Log();
  ASSERT_FALSE(log.empty());
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    // A line such as "<4>refused peer" passes: a digit from 3 (error) to 7 (debug) between angle
    // brackets, with text after it.
    EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '3' && line[1] <= '7' && line[2] == '>') << line;
    // A last line without a newline gives npos; moving to the end of the log then ends the loop.
    start = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_NE(log.find("<4>refused peer"), std::string::npos) << log;
}

TEST_F(HelperDaemonTest, LogLinesArePlainElsewhere) {
  // A stream that JOURNAL_STREAM does not name (a terminal, a file, a pipe) gets no prefix.
  StartHelper({"JOURNAL_STREAM=1:1"});
  std::string log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("<6>"), std::string::npos) << log;
  EXPECT_NE(log.find("serving "), std::string::npos) << log;
}

TEST_F(HelperDaemonTest, StopsCleanlyOnSigtermAndRemovesItsSocket) {
  StartHelper();
  struct stat st;
  // Seeing the socket first gives its absence after the stop a meaning.
  ASSERT_EQ(stat((dir_ + "/" + kService).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  helper_->Signal(SIGTERM);
  EXPECT_EQ(helper_->WaitExitCode(), 0);
  // The process has already been waited for, so TearDown must not signal it again.
  helper_.reset();
  EXPECT_NE(stat((dir_ + "/" + kService).c_str(), &st), 0);
  EXPECT_NE(Log().find("stopped"), std::string::npos);
}

TEST_F(HelperDaemonTest, ReportsReadinessToTheServiceManager) {
  std::string socketPath = dir_ + "/notify";
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  // Bound before the helper starts, so the address exists when it reports. The kernel queues the
  // datagram until recv below.
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  StartHelper({"NOTIFY_SOCKET=" + socketPath});
  // Without a limit a helper that never reports would hang the test; after five seconds recv
  // returns -1 and the assertion on n fails.
  timeval timeout{5, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[512] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the datagram fills it.
  ssize_t n = recv(notify, buffer, sizeof buffer - 1, 0);
  close(notify);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer).find("READY=1"), std::string::npos) << buffer;
}

TEST_F(HelperDaemonTest, ASecondInstanceOnTheSameServiceExitsUnavailable) {
  StartHelper();
  ChildProcess second;
  // The same arguments mean the same socket path, which the first helper still holds. The second
  // log keeps its message apart from the first's.
  ASSERT_TRUE(second.Start(HelperTestLaunch(HelperArgs(), {}, dir_ + "/second.log")));
  EXPECT_EQ(second.WaitExitCode(), 69);  // EX_UNAVAILABLE
  EXPECT_NE(ReadWholeFile(dir_ + "/second.log").find("cannot listen"), std::string::npos);
}

// The command line: help, version, and the exit codes of its errors.
TEST(HelperCommandLine, ExitCodes) {
  TempFolder scratch("helperd-cli-");

  std::string dir = scratch.Path();
  std::string writable = dir + "/writable";
  {
    std::FILE* f = std::fopen(writable.c_str(), "w");
    std::fclose(f);
  }
  // Set explicitly, because the umask would have taken write bits away at creation. A file that
  // everyone can write to is refused as an allowed executable, with status 78.
  chmod(writable.c_str(), 0777);
  struct Case {
    std::vector<std::string> args;
    // As in sysexits.h, 64 (EX_USAGE) stands for an unknown option, a bad word or a missing
    // companion option, and 78 (EX_CONFIG) for a well-formed option whose path or name is not
    // acceptable.
    int status;
    std::string output;  // on standard output
  } cases[] = {
      {{"--help"}, 0, "--service-dir"},
      {{"--version"}, 0, "PelkinESVadHelper 1.1"},
      {{"--print-plist", "launchd"}, 0, "<key>MachServices</key>"},
      {{"--print-plist", "other"}, 64, ""},
      {{"--no-such-option"}, 64, ""},
      {{"--service-dir", dir}, 64, ""},  // needs --foreground
      {{"--foreground", "--log-level", "loud"}, 64, ""},
      {{"--foreground", "--only-allowed"}, 64, ""},
      {{"--foreground", "--service-dir", dir, "--allow-executable", writable}, 78, ""},
      {{"--foreground", "--service-dir", dir, "--allow-executable", "relative/path"}, 78, ""},
      {{"--foreground", "--service-dir", dir, "--system-root", "not/absolute"}, 78, ""},
      {{"--foreground", "--service-dir", dir, "--audio-server-process", "x;reboot"}, 78, ""},
      {{"--audio-server-unit", "other.service"}, 64, ""},  // needs --foreground
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{HELPER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess helper;
    ASSERT_TRUE(helper.Start(HelperTestLaunch(argv, {}, dir + "/cli.log")));
    std::string out, line;
    while (helper.ReadLine(&line, std::chrono::seconds(5))) out += line + "\n";
    // The first and last arguments name the failing case; a case with a single argument prints it
    // once.
    EXPECT_EQ(helper.WaitExitCode(), c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args.back() : "");
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
}

}  // namespace
