// Installing a driver with `vad install` while the capture road runs: the helper copies the
// offered bundle into its system root, restarts the audio server by name, and the new driver
// instance takes up the recording where the old one left it.
#include "tests/CaptureRoad.h"

#include <sysexits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::regex kVersionEntry(R"((<key>CFBundleVersion</key>\s*<string>)([^<]*))");

std::string VersionOf(const std::string& bundle) {
  std::smatch match;
  const std::string plist = ReadText(bundle + "/Contents/Info.plist");
  return std::regex_search(plist, match, kVersionEntry) ? match[2].str() : "";
}

// A copy of the built bundle at `path` whose Info.plist gives `version`.
void MakeDriverCopy(const std::string& path, const std::string& version) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy(DRIVER_BUNDLE, path, fs::copy_options::recursive);
  const std::string plist = path + "/Contents/Info.plist";
  const std::string changed = std::regex_replace(ReadText(plist), kVersionEntry, "$01" + version);
  std::ofstream(plist, std::ios::trunc) << changed;
  ASSERT_EQ(VersionOf(path), version);
}

class DriverInstall : public CaptureRoad {
protected:
  std::string Installed() const { return plugIns_ + "/PelkinESVirtualAudioDevice.driver"; }

  ChildProcess* StartHelperThatRestartsOurServer() {
    return StartHelper({"--audio-server-process", AudioServerName(), "--log-level", "debug"});
  }

  // `vad install BUNDLE`, expecting what the helper says it did.
  void Install(const std::string& bundle, const std::string& said) {
    const auto outcome = RunVad({"install", bundle});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    ASSERT_FALSE(outcome.out.empty()) << outcome.err;
    EXPECT_EQ(outcome.out[0].rfind(said, 0), 0u) << outcome.out[0];
  }
};

TEST_F(DriverInstall, ANewerDriverInstalledWhileRecordingRestartsTheServerAndAudioComesBack) {
  const std::string built = VersionOf(DRIVER_BUNDLE);
  ASSERT_FALSE(built.empty());
  // One more component makes it newer, whatever the built version is.
  const std::string newer = built + ".10";
  // No shell may see the path, and no program may take it for an option.
  const std::string offered =
      Path("-offered 'new' \"driver\" $(touch pwned) `touch pwned`/PelkinESVirtualAudioDevice.driver");
  MakeDriverCopy(offered, newer);

  StartHelperThatRestartsOurServer();
  auto recorder = StartRecorder(Path("capture.wav"));
  ASSERT_FALSE(recorder->WaitForLine("registered with the helper", 15s).empty());
  auto server = StartSupervisedAudioServer();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > 4096; }));
  const pid_t before = server->Pid();

  Install(offered, "installed version " + newer);
  EXPECT_EQ(VersionOf(Installed()), newer);
  ASSERT_TRUE(server->WaitForRestarts(1, 15s)) << server->GaveUp();
  EXPECT_NE(server->Pid(), before);

  // The recorder registers nothing again: audio from the new driver instance proves that the
  // helper gave it the endpoint it held.
  const uint64_t framesAtRestart = FramesIn(Path("capture.wav"));
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("capture.wav")) > framesAtRestart + 4096; }))
      << "no audio from the new driver";
  EXPECT_EQ(server->Restarts(), 1u) << "one install, one restart";
  recorder->Signal(SIGINT);
  ASSERT_FALSE(recorder->WaitForLine("wrote ", 15s).empty());
  WavContents capture;
  std::string error;
  ASSERT_TRUE(ReadWavFile(Path("capture.wav"), capture, error)) << error;

  const std::string log = ReadText(Path("audio-server.log"));
  size_t loads = 0;
  for (size_t at = 0; (at = log.find("loaded com.pelkines.PelkinESVirtualAudioDevice", at)) != std::string::npos; ++at)
    ++loads;
  EXPECT_EQ(loads, 2u) << log;
  EXPECT_FALSE(fs::exists("pwned") || fs::exists(Path("pwned")) || fs::exists(folder_ + "/root/pwned"))
      << "a shell ran the offered path";
}

TEST_F(DriverInstall, TheInstalledVersionAgainInstallsNothingAndRestartsOnlyForTheFirstRequest) {
  StartHelperThatRestartsOurServer();
  auto server = StartSupervisedAudioServer({"--source", "silence"});
  // A file that a new copy of the bundle would not have.
  std::ofstream(Installed() + "/Contents/marker") << "left by the test";
  const std::string same = Path("offered/PelkinESVirtualAudioDevice.driver");
  MakeDriverCopy(same, VersionOf(Installed()));

  // The helper's first request restarts the audio server even when it installs nothing.
  Install(same, "not installed: the installed driver is as new");
  ASSERT_TRUE(server->WaitForRestarts(1, 15s)) << server->GaveUp();
  const pid_t afterFirst = server->Pid();
  ASSERT_TRUE(WaitUntil([&] { return RunVad({"props"}).exitCode == 0; })) << "the restarted server does not serve";

  // The helper restarts before it replies, so a restart would be under way by now.
  Install(same, "not installed: the installed driver is as new");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server->Restarts(), 1u);
  EXPECT_EQ(server->Pid(), afterFirst);
  EXPECT_TRUE(fs::exists(Installed() + "/Contents/marker")) << "the installed bundle was replaced";
}

TEST_F(DriverInstall, ABundleThatOthersCouldChangeIsRefusedAndTheInstallFails) {
  StartHelperThatRestartsOurServer();
  const std::string offered = Path("shared/PelkinESVirtualAudioDevice.driver");
  MakeDriverCopy(offered, VersionOf(DRIVER_BUNDLE) + ".10");
  // Anyone may write the folder that holds it: what gets installed could be anyone's code.
  fs::permissions(Path("shared"), fs::perms::all);
  const auto outcome = RunVad({"install", offered});
  EXPECT_EQ(outcome.exitCode, EX_NOPERM) << outcome.err;
  EXPECT_NE(outcome.err.find("the helper refused the bundle: "), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("writable by its group or others"), std::string::npos) << outcome.err;
  EXPECT_NE(VersionOf(Installed()), VersionOf(offered));
}

TEST_F(DriverInstall, InstallSaysWhatIsWrongWithTheRequest) {
  fs::create_directories(Path("not-a-bundle"));
  MakeDriverCopy(Path("unversioned.driver"), "");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"install"}, EX_USAGE, "BUNDLE is required"},
      {{"install", Path("absent.driver")}, EX_NOINPUT, "no such bundle"},
      {{"install", Path("not-a-bundle")}, EX_DATAERR, "is not a driver bundle"},
      {{"install", Path("unversioned.driver")}, EX_DATAERR, "has no CFBundleVersion"},
      // Nothing serves the helper's name in the test's service folder.
      {{"install", DRIVER_BUNDLE}, EX_UNAVAILABLE, "the helper is not reachable"},
  };
  for (const auto& c : cases) {
    const auto outcome = RunVad(c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.args.back() << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

}  // namespace
