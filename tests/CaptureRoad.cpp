/*
 * Runs the helper, the recorder and the audio server as real processes that meet in one service
 * folder, and cleans up after each test. SetUp builds the folder tree from which the start methods
 * take their paths. Those methods pass the service folder on in the environment, keep the process
 * in a list that owns it and return a plain pointer. RunVad instead runs one command to its end
 * and hands back its results. TearDown stops what the lists hold, judges the exit codes, shows the
 * logs after a failure and deletes the folder last.
 */
#include "tests/CaptureRoad.h"

#include "tools/vad/host/BundleTrust.h"

#include <xpc/xpc.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {
// The service folder's path for the exit handler, which runs after statics are destroyed.
char gServiceFolderAtExit[256];
}  // namespace

const std::string& CaptureRoad::ServiceFolder() {
  // A function-local static runs its initialiser once, at the first call; later calls get the same
  // folder.
  static const std::string folder = [] {
    // Under /tmp whatever TMPDIR says: socket paths must stay short.
    const std::string made = pelkin::process::MakeTempFolder("vad-e2e-xpc-", "/tmp");
    xpc_set_service_directory(made.c_str());
    // A path that does not fit with its terminator is not registered at all, since deleting a
    // truncated path could hit another folder.
    if (!made.empty() && made.size() < sizeof gServiceFolderAtExit) {
      std::snprintf(gServiceFolderAtExit, sizeof gServiceFolderAtExit, "%s", made.c_str());
      // atexit takes a plain function, so the lambda captures nothing and reads the global buffer.
      // The error_code overload keeps a failed removal from throwing out of the exit handler.
      std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gServiceFolderAtExit, ignored);
      });
    }
    return made;
  }();
  return folder;
}

void CaptureRoad::SetUp() {
  scratch_ = std::make_unique<pelkin::process::TempFolder>("vad-e2e-", "/tmp");
  // When this fails, GoogleTest skips the test body but still calls TearDown, which then finds
  // both lists empty.
  ASSERT_TRUE(scratch_->Made());
  folder_ = scratch_->Path();
  plugIns_ = folder_ + "/root/Library/Audio/Plug-Ins/HAL";
  fs::create_directories(plugIns_);
  fs::copy(DRIVER_BUNDLE, plugIns_ + "/PelkinESVirtualAudioDevice.driver", fs::copy_options::recursive);
  // The host refuses bundles that others may change, whatever the umask made of the copy.
  RemoveGroupAndOtherWrite(folder_ + "/root");
  // Called for its effect: the folder must be set before the test opens a connection of its own.
  ServiceFolder();
}

void CaptureRoad::TearDown() {
  for (auto& server : supervised_) {
    server->Stop();
    // Every instance ended cleanly: the helper's restart asks for a clean stop.
    for (int status : server->ExitStatuses())
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an audio server ended with status " << status;
  }
  // The process started last is stopped first.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    ChildProcess& process = **it;
    process.Stop();
    // Every program ends cleanly on a stop request (a sanitizer's report ends it otherwise);
    // only a SIGKILL that a test sent itself is let through.
    const int status = process.ExitStatus();
    const bool killedOnPurpose = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // The address works as a key because started_ keeps the process alive until the fixture itself
    // is destroyed.
    const auto expected = expectedExit_.find(&process);
    const int code = expected == expectedExit_.end() ? 0 : expected->second;
    EXPECT_TRUE(killedOnPurpose || (WIFEXITED(status) && WEXITSTATUS(status) == code))
        << "pid " << process.Pid() << " ended with status " << status;
  }
  // This comes after the exit checks, so that their failures print the logs too, and before the
  // folder with the logs is deleted.
  if (HasFailure()) {
    for (const char* log : {"helper.log", "audio-server.log", "recorder.log"}) {
      std::ifstream in(Path(log));
      if (in) std::cerr << "---- " << log << "\n" << in.rdbuf() << "\n";
    }
  }
  scratch_.reset();
}

ChildProcess* CaptureRoad::StartHelper(std::vector<std::string> extra, bool ownUserOnly) {
  auto helper = std::make_unique<ChildProcess>();
  std::vector<std::string> argv = {HELPER_PATH,     "--foreground",  "--trust-own-user", "--service-dir",
                                   ServiceFolder(), "--system-root", folder_ + "/root",  "--allow-executable",
                                   VAD_PATH,        "--only-allowed"};
  // Without this pair the helper gets no user limit from the fixture, though extra may still add
  // one.
  if (ownUserOnly) argv.insert(argv.end(), {"--allow-user", std::to_string(getuid())});
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string error;
  EXPECT_TRUE(helper->Start({argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()}, Path("helper.log")}, error)) << error;
  const std::string socket = ServiceFolder() + "/com.pelkines.PelkinESVadHelper";
  // Returning before the socket exists would let a test race the helper's start. A timeout is
  // recorded as a failure, yet the pointer is still returned.
  EXPECT_TRUE(WaitUntil([&] {
    struct stat st {};
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  })) << "the helper offers no service";
  started_.push_back(std::move(helper));
  // The list holds unique_ptr, so this pointer stays valid when later starts make the vector grow.
  return started_.back().get();
}

ChildProcess* CaptureRoad::StartRecorder(const std::string& file, std::vector<std::string> extra) {
  auto recorder = std::make_unique<ChildProcess>();
  // The recorder speaks on standard error; the shell (which execs it, keeping the pid) hands
  // that to the reader of output lines.
  std::vector<std::string> argv = {"/bin/sh", "-c",   "exec \"$0\" \"$@\" 2>&1", VAD_PATH, "record", file,
                                   "--rate",  "44100"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string error;
  EXPECT_TRUE(recorder->Start({argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()}, Path("recorder.log")}, error))
      << error;
  started_.push_back(std::move(recorder));
  return started_.back().get();
}

ChildProcess* CaptureRoad::StartAudioServer(std::vector<std::string> extra, bool waitForService) {
  auto server = std::make_unique<ChildProcess>();
  // The state folder is the same for each server of one test, so a second server finds what the
  // first one stored.
  std::vector<std::string> argv = {VAD_PATH, "audio-server", "--plugins", plugIns_, "--state", Path("state")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string error;
  EXPECT_TRUE(server->Start({argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()}, Path("audio-server.log")}, error))
      << error;
  if (waitForService) {
    const std::string socket = ServiceFolder() + "/com.pelkines.vad.AudioServer";
    EXPECT_TRUE(WaitUntil([&] {
      struct stat st {};
      // The service folder outlives the servers, so a socket file alone would not show that this
      // process is alive.
      return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && server->Running();
    })) << "the audio server offers no control service";
  }
  started_.push_back(std::move(server));
  return started_.back().get();
}

// The remainder keeps the name to 13 characters at most: pid 123456 gives pelkin-t23456. Repeated
// calls agree, so the helper can be told the name that the server runs under.
std::string CaptureRoad::AudioServerName() { return "pelkin-t" + std::to_string(getpid() % 100000); }

SupervisedProcess* CaptureRoad::StartSupervisedAudioServer(std::vector<std::string> extra) {
  std::vector<std::string> argv = {VAD_PATH,  "audio-server", "--plugins",      plugIns_,
                                   "--state", Path("state"),  "--process-name", AudioServerName()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto server = std::make_unique<SupervisedProcess>(
      ChildProcess::Launch{argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()}, Path("audio-server.log")},
      SupervisedProcess::Policy{});
  std::string error;
  EXPECT_TRUE(server->Start(error)) << error;
  const std::string socket = ServiceFolder() + "/com.pelkines.vad.AudioServer";
  EXPECT_TRUE(WaitUntil([&] {
    struct stat st {};
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && server->Pid() > 0;
  })) << "the audio server offers no control service";
  supervised_.push_back(std::move(server));
  return supervised_.back().get();
}

CaptureRoad::Outcome CaptureRoad::RunVad(const std::vector<std::string>& args) {
  ChildProcess process;
  std::vector<std::string> argv = {VAD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string errPath = Path("run.err");
  // Runs share this file name, so text from an earlier command must not be taken for this one's.
  fs::remove(errPath);
  std::string error;
  Outcome outcome;
  // After a failed start exitCode stays -1, which equals no exit code that a test expects.
  if (!process.Start({argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()}, errPath}, error)) {
    ADD_FAILURE() << error;
    return outcome;
  }
  const int status = process.Wait(120s);
  process.WaitForLine("\x01never\x01", 2s);  // lets the reader take the last lines
  // A timeout or death by a signal also becomes -1, so neither can pass for an ordinary exit.
  outcome.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = process.Lines();
  std::ifstream in(errPath);
  std::stringstream text;
  text << in.rdbuf();
  outcome.err = text.str();
  return outcome;
}

uint64_t CaptureRoad::FramesIn(const std::string& wav) {
  WavContents contents;
  std::string error;
  // A poll may begin before the recorder has made its file; it then sees 0 and tries again.
  return ReadWavFile(wav, contents, error) ? contents.Frames() : 0;
}

// Looks at the lines read so far and does not wait, so call it once the line must have arrived.
bool CaptureRoad::HasLine(ChildProcess& process, const std::string& text) {
  for (const auto& line : process.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}
