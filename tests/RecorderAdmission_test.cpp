// Who may reach the recorder: only the audio server's driver delivers audio into a recording,
// and drivers that have gone leave nothing behind in the recorder.
#include "tests/CaptureRoad.h"

#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <filesystem>

namespace {

constexpr uid_t kStranger = 65534;

class RecorderAdmission : public CaptureRoad {
protected:
  // A client of the helper (the helper's test peer), run as `uid` when given.
  std::unique_ptr<ChildProcess> Peer(std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> argv;
    if (uid)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
              "--clear-groups"};
    argv.push_back(PEER_PATH);
    auto peer = std::make_unique<ChildProcess>();
    EXPECT_TRUE(peer->Start({.argv = argv,
                             .extraEnvironment = {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()},
                             .inputPipe = true,
                             .stopGrace = 0ms}));
    peer->WriteLine("connect");
    return peer;
  }
};

TEST_F(RecorderAdmission, AnotherUserHandedTheEndpointStillCannotWriteIntoTheRecording) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv (util-linux)";
  // The helper is told that the stranger is the audio server, so that it hands the stranger
  // the endpoint; the recorder, which knows no such audio server user, must refuse it.
  ASSERT_EQ(chmod(ServiceFolder().c_str(), 0755), 0);
  StartHelper({"--allow-executable", PEER_PATH, "--audio-server-user", std::to_string(kStranger)}, false);
  ChildProcess* recorder = StartRecorder(Path("capture.wav"));
  ASSERT_FALSE(recorder->WaitForLine("registered with the helper", 15s).empty());

  auto stranger = Peer(kStranger);
  stranger->WriteLine("request 1");
  ASSERT_EQ(stranger->NextLine(), "reply 1 endpoint");
  stranger->WriteLine("inject 1000");
  EXPECT_EQ(stranger->NextLine(), "injected 1000");
  EXPECT_FALSE(recorder->WaitForLine("refused a connection to the endpoint from pid", 15s).empty());
  EXPECT_FALSE(HasLine(*recorder, "device connected"));

  // Nothing was recorded, and the recorder says so and exits with EX_UNAVAILABLE.
  ExpectExit(recorder, EX_UNAVAILABLE);
  recorder->Signal(SIGINT);
  ASSERT_FALSE(recorder->WaitForLine("no audio received", 15s).empty());
  EXPECT_FALSE(HasLine(*recorder, "volume changed")) << "a stranger's volume change was taken";
  EXPECT_EQ(FramesIn(Path("capture.wav")), 0u) << "a stranger's audio reached the recording";
}

TEST_F(RecorderAdmission, DriversThatConnectAndGoLeaveNoDescriptorInTheRecorder) {
  StartHelper({"--allow-executable", PEER_PATH});
  ChildProcess* recorder = StartRecorder(Path("capture.wav"));
  ExpectExit(recorder, EX_UNAVAILABLE);  // the peer sends no audio
  ASSERT_FALSE(recorder->WaitForLine("registered with the helper", 15s).empty());
  auto driver = Peer();
  driver->WriteLine("request 1");
  ASSERT_EQ(driver->NextLine(), "reply 1 endpoint");
  driver->WriteLine("cycle 20");
  ASSERT_EQ(driver->NextLine(), "cycled 20");
  // Warmed up: what the recorder holds now is its steady state.
  ASSERT_TRUE(WaitUntil([&] { return CountOpenDescriptors(recorder->Pid()) > 0; }));
  const int before = CountOpenDescriptors(recorder->Pid());
  constexpr int kCycles = 1000;
  driver->WriteLine("cycle " + std::to_string(kCycles));
  ASSERT_EQ(driver->NextLine(std::chrono::seconds(120)), "cycled " + std::to_string(kCycles));
  // The last closes reach the recorder a little later than the peer's word.
  constexpr int kMargin = 8;
  EXPECT_TRUE(WaitUntil([&] { return CountOpenDescriptors(recorder->Pid()) <= before + kMargin; }))
      << "the recorder holds " << CountOpenDescriptors(recorder->Pid()) << " descriptors after " << kCycles
      << " connections that ended, " << before << " before";
}

}  // namespace
