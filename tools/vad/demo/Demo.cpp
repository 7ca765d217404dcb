#include "tools/vad/demo/Demo.h"

#include "tools/vad/commands/CommandSupport.h"
#include "tools/vad/control/ControlClient.h"
#include "tools/vad/control/ControlProtocol.h"
#include "tools/process/ChildProcess.h"
#include "tools/process/SupervisedProcess.h"
#include "tools/process/TempFolder.h"
#include "tools/process/Wait.h"
#include "tools/vad/demo/DemoSignal.h"
#include "tools/vad/host/BundleTrust.h"
#include "tools/vad/wav/WavReader.h"
#include "tools/vad/wav/WavWriter.h"

#include "lib/xpc/LVADHelperProtocol.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelkin::process::ChildProcess;
using pelkin::process::SupervisedProcess;
using pelkin::process::TempFolder;

namespace {

const char* const kSelf = "demo";

std::string SelfPath() {
  std::error_code code;
  return fs::read_symlink("/proc/self/exe", code).string();
}

int gStopSignal = 0;
bool Interrupted() {
  if (gStopSignal == 0) gStopSignal = WaitForStopSignal(0);
  return gStopSignal != 0;
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  bool found = false;
  pelkin::process::WaitUntil(
      [&] {
        struct stat st {};
        found = stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        return found || Interrupted();
      },
      timeout);
  return found;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string line, all;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) all += "    " + lines[i] + "\n";
  return all;
}

// The private folder and the three programs of one demo run. Everything stops and the folder
// goes when it is destroyed, also after a failure or a Ctrl-C.
class DemoRun {
public:
  explicit DemoRun(const DemoOptions& options) : options_(options) {}
  ~DemoRun() {
    recorder_.Stop();
    if (audioServer_ != nullptr) audioServer_->Stop();
    helper_.Stop();
  }

  int Run();

private:
  int Prepare();
  int StartHelper();
  int StartRecorder();
  int StartAudioServer();
  int PlayAndCheck();
  std::optional<double> SetVolume(double scalar, std::string& error);
  int Failure(int code, const std::string& message, const std::string& log = {}) {
    std::string text = message;
    if (!log.empty()) text += "\n  last lines of " + log + ":\n" + Tail(log);
    if (options_.keep) text += "\n  the folder " + folder_ + " is kept";
    return Fail(kSelf, code, text);
  }

  const DemoOptions& options_;
  // The private folder when the demo made it: removed after the programs, unless kept.
  std::unique_ptr<TempFolder> madeFolder_;
  std::string folder_, serviceDir_, plugIns_, state_, signalPath_, capturePath_;
  double rate_ = 48000.0;
  std::vector<float> signal_;
  std::string signalLabel_;
  // The audio server's process name, private to this run: the helper's restart after an
  // install signals it by name, and must not reach another audio server on the machine.
  std::string audioServerName_ = "pelkin-d" + std::to_string(getpid() % 100000);
  ChildProcess helper_, recorder_;
  // Started again when it ends, as the service manager does with the installed one.
  std::unique_ptr<SupervisedProcess> audioServer_;
};

int DemoRun::Prepare() {
  std::error_code code;
  if (!fs::exists(options_.helperPath, code))
    return Failure(EX_UNAVAILABLE, "no helper program at " + options_.helperPath + "; build it or give --helper PATH");
  if (!fs::is_directory(options_.driverPath, code))
    return Failure(EX_UNAVAILABLE, "no driver bundle at " + options_.driverPath + "; build it or give --driver PATH");

  if (!options_.wav.empty()) {
    WavContents wav;
    std::string error;
    if (!ReadWavFile(options_.wav, wav, error))
      return Failure(error.find("cannot open") != std::string::npos ? EX_NOINPUT : EX_DATAERR, error);
    if (wav.channels != 2 || (wav.sampleRate != 44100.0 && wav.sampleRate != 48000.0))
      return Failure(EX_DATAERR, options_.wav + " has " + std::to_string(wav.channels) + " channel(s) at " +
                                     std::to_string(static_cast<long>(wav.sampleRate)) +
                                     " Hz; the device plays stereo at 44100 or 48000 Hz: convert it first");
    if (wav.Frames() == 0) return Failure(EX_DATAERR, options_.wav + " holds no audio");
    rate_ = wav.sampleRate;
    signal_ = std::move(wav.samples);
    signalLabel_ = options_.wav;
  } else {
    signal_ = MakeDemoSignal(rate_, options_.seconds);
    signalLabel_ = "built-in sweep";
  }

  if (options_.folder.empty()) {
    madeFolder_ = std::make_unique<TempFolder>("vad-demo-");
    if (!madeFolder_->Made()) return Failure(EX_CANTCREAT, "cannot make a private folder under /tmp");
    if (options_.keep) madeFolder_->Keep();
    folder_ = madeFolder_->Path();
  } else {
    folder_ = options_.folder;
    fs::create_directories(folder_, code);
    if (code) return Failure(EX_CANTCREAT, "cannot make " + folder_ + ": " + code.message());
  }
  serviceDir_ = folder_ + "/xpc";
  plugIns_ = folder_ + "/root/Library/Audio/Plug-Ins/HAL";
  state_ = folder_ + "/state";
  signalPath_ = folder_ + "/signal.wav";
  capturePath_ = folder_ + "/capture.wav";
  fs::create_directories(serviceDir_, code);
  fs::create_directories(plugIns_, code);
  // The demo's own control calls go to the private folder's services too.
  xpc_set_service_directory(serviceDir_.c_str());
  fs::copy(options_.driverPath, plugIns_ + "/" + fs::path(options_.driverPath).filename().string(),
           fs::copy_options::recursive, code);
  if (code) return Failure(EX_CANTCREAT, "cannot copy the driver bundle into " + plugIns_ + ": " + code.message());
  // The host loads only bundles that no one else may change, whatever the umask made of the copy.
  RemoveGroupAndOtherWrite(folder_ + "/root");

  // The signal goes through a file so that the host plays it exactly as `--wav` would.
  WavWriter writer;
  std::string error;
  if (!writer.Create(signalPath_, {.sampleRate = rate_}, error) ||
      !writer.Append(signal_.data(), signal_.size() / 2, error) || !writer.Close(error))
    return Failure(EX_CANTCREAT, error);
  return EX_OK;
}

int DemoRun::StartHelper() {
  const std::string self = SelfPath();
  // Foreground mode, serving the private service folder. The peer requirement is widened on
  // purpose, and only to this vad program (the recorder and the host of the driver) run by
  // this user.
  ChildProcess::Launch launch{{options_.helperPath, "--foreground", "--trust-own-user", "--service-dir", serviceDir_,
                               "--system-root", folder_ + "/root", "--allow-executable", self, "--only-allowed",
                               "--allow-user", std::to_string(getuid()), "--audio-server-process", audioServerName_},
                              {"PELKIN_XPC_SERVICE_DIR=" + serviceDir_},
                              folder_ + "/helper.log"};
  std::string error;
  if (!helper_.Start(launch, error)) return Failure(EX_UNAVAILABLE, error);
  if (!WaitForSocket(serviceDir_ + "/" + kVADHelperServiceName, 10s))
    return Failure(EX_UNAVAILABLE, "the helper did not offer its service", launch.logPath);
  return EX_OK;
}

int DemoRun::StartRecorder() {
  // The recorder says what happens on its standard error; the shell hands that to the line
  // reader and then becomes the recorder (same pid, so signals reach it).
  ChildProcess::Launch launch{{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", SelfPath(), "record", capturePath_, "--rate",
                               std::to_string(static_cast<long>(rate_))},
                              {"PELKIN_XPC_SERVICE_DIR=" + serviceDir_},
                              folder_ + "/recorder.log"};
  std::string error;
  if (!recorder_.Start(launch, error)) return Failure(EX_UNAVAILABLE, error);
  if (recorder_.WaitForLine("registered with the helper", 10s, Interrupted).empty())
    return Failure(EX_UNAVAILABLE, "the recorder was not registered with the helper", folder_ + "/helper.log");
  return EX_OK;
}

int DemoRun::StartAudioServer() {
  ChildProcess::Launch launch{
      {SelfPath(), "audio-server", "--plugins", plugIns_, "--state", state_, "--source", "silence", "--rate",
       std::to_string(static_cast<long>(rate_)), "--hold", "--process-name", audioServerName_},
      {"PELKIN_XPC_SERVICE_DIR=" + serviceDir_},
      folder_ + "/audio-server.log"};
  std::string error;
  audioServer_ = std::make_unique<SupervisedProcess>(launch, SupervisedProcess::Policy{});
  if (!audioServer_->Start(error)) return Failure(EX_UNAVAILABLE, error);
  if (!WaitForSocket(serviceDir_ + "/" + kControlServiceName, 10s))
    return Failure(EX_UNAVAILABLE, "the audio server did not start", launch.logPath);
  // The driver asked the helper for the recorder's endpoint while it initialised.
  if (recorder_.WaitForLine("device connected", 10s, Interrupted).empty())
    return Failure(EX_UNAVAILABLE, "the driver did not connect to the recorder", launch.logPath);
  return EX_OK;
}

std::optional<double> DemoRun::SetVolume(double scalar, std::string& error) {
  ControlClient client;
  xpc_object_t request = ControlClient::Request(kControlOpSetVolume);
  xpc_dictionary_set_double(request, kControlKeyScalar, scalar);
  xpc_object_t reply = client.Call(request, 5000, error);
  if (reply == nullptr) return std::nullopt;
  const double now = xpc_dictionary_get_double(reply, kControlKeyScalar);
  xpc_release(reply);
  return now;
}

int DemoRun::PlayAndCheck() {
  std::string error;
  const double volumes[] = {0.5, 0.25};
  // One change before the signal and one while it plays: the volume travels as a message of
  // its own and never alters the audio.
  if (!SetVolume(volumes[0], error)) return Failure(EX_UNAVAILABLE, error, folder_ + "/audio-server.log");
  ControlClient client;
  xpc_object_t play = ControlClient::Request(kControlOpPlay);
  xpc_dictionary_set_string(play, kControlKeyWav, signalPath_.c_str());
  xpc_object_t reply = client.Call(play, 5000, error);
  if (reply == nullptr) return Failure(EX_UNAVAILABLE, error, folder_ + "/audio-server.log");
  xpc_release(reply);
  const auto started = std::chrono::steady_clock::now();
  const double signalSeconds = static_cast<double>(signal_.size() / 2) / rate_;
  bool midVolumeSent = false;
  uint64_t framesSent = 0;
  const bool showProgress = isatty(STDERR_FILENO) == 1;
  for (;;) {
    if (Interrupted()) return Failure(128 + gStopSignal, "interrupted; stopping the programs and removing the folder");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!midVolumeSent && elapsed >= signalSeconds / 2) {
      midVolumeSent = true;
      if (!SetVolume(volumes[1], error)) return Failure(EX_UNAVAILABLE, error, folder_ + "/audio-server.log");
    }
    reply = client.Call(ControlClient::Request(kControlOpStatus), 5000, error);
    if (reply == nullptr) return Failure(EX_UNAVAILABLE, error, folder_ + "/audio-server.log");
    const bool finished = xpc_dictionary_get_bool(reply, kControlKeyFinished);
    const bool running = xpc_dictionary_get_bool(reply, kControlKeyRunning);
    framesSent = xpc_dictionary_get_uint64(reply, kControlKeyFrames);
    xpc_release(reply);
    if (showProgress) {
      std::fprintf(stderr, "\rvad demo: playing %.1f of %.1f s ", std::min(elapsed, signalSeconds), signalSeconds);
      std::fflush(stderr);
    }
    if (finished && !running) break;
    if (elapsed > signalSeconds + 30.0)
      return Failure(EX_SOFTWARE, "the audio server did not finish playing", folder_ + "/audio-server.log");
    std::this_thread::sleep_for(50ms);
  }
  if (showProgress) std::fprintf(stderr, "\r\033[K");
  if (!midVolumeSent && !SetVolume(volumes[1], error)) return Failure(EX_UNAVAILABLE, error);

  // Every message sent has reached the recorder once its frame count matches the host's.
  std::string volumeLines;
  int volumesSeen = 0;
  pelkin::process::WaitUntil(
      [&] {
        volumesSeen = 0;
        volumeLines.clear();
        for (const auto& line : recorder_.Lines()) {
          if (line.rfind("volume changed: ", 0) == 0) {
            ++volumesSeen;
            volumeLines += (volumeLines.empty() ? "" : ", ") + line.substr(16);
          }
        }
        return volumesSeen >= 2;
      },
      5s, 20ms);
  std::this_thread::sleep_for(200ms);
  recorder_.Signal(SIGINT);
  const std::string received = recorder_.WaitForLine("received ", 10s);
  const int status = recorder_.Wait(10s);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Failure(EX_SOFTWARE, "the recorder did not finish cleanly", folder_ + "/recorder.log");

  WavContents capture;
  if (!ReadWavFile(capturePath_, capture, error)) return Failure(EX_SOFTWARE, "the capture is unreadable: " + error);
  const uint64_t signalFrames = signal_.size() / 2;
  const uint64_t capturedFrames = capture.Frames();
  bool exact = capture.channels == 2 && capture.isFloat32 && capture.sampleRate == rate_ &&
               capturedFrames == framesSent && capturedFrames >= signalFrames &&
               std::memcmp(capture.samples.data(), signal_.data(), signal_.size() * sizeof(float)) == 0;
  // The last period is filled up with silence after the signal's end.
  for (size_t i = signal_.size(); exact && i < capture.samples.size(); ++i) exact = capture.samples[i] == 0.0f;
  const bool volumesOk = volumesSeen == 2;

  std::printf("vad demo: the capture road, helper -> driver -> recorder\n");
  std::printf("  signal:           %s, %.3f s, %llu frames at %.0f Hz\n", signalLabel_.c_str(),
              static_cast<double>(signalFrames) / rate_, static_cast<unsigned long long>(signalFrames), rate_);
  std::printf("  frames sent:      %llu\n", static_cast<unsigned long long>(framesSent));
  std::printf("  frames received:  %llu\n", static_cast<unsigned long long>(capturedFrames));
  std::printf("  bit-exact:        %s\n", exact ? "yes" : "NO");
  std::printf("  volume changes:   %s (%d of 2 seen)\n", volumeLines.empty() ? "none" : volumeLines.c_str(),
              volumesSeen);
  if (!received.empty()) std::printf("  recorder:         %s\n", received.c_str());
  if (const unsigned restarts = audioServer_->Restarts(); restarts > 0)
    std::printf("  audio server:     restarted %u time(s)\n", restarts);
  if (options_.keep) std::printf("  folder:           %s\n", folder_.c_str());
  std::fflush(stdout);
  return exact && volumesOk ? EX_OK : EX_SOFTWARE;
}

int DemoRun::Run() {
  int code = Prepare();
  if (code == EX_OK) code = StartHelper();
  if (code == EX_OK) code = StartRecorder();
  if (code == EX_OK) code = StartAudioServer();
  if (code == EX_OK) code = PlayAndCheck();
  // A stop request during a start shows as that start's failure; it is reported as what it was.
  if (code != EX_OK && gStopSignal != 0) return 128 + gStopSignal;
  return code;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  DemoRun run(options);
  return run.Run();
}
