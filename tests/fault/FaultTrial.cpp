#include "tests/fault/FaultTrial.h"

#include "tools/vad/wav/WavReader.h"

#include <sys/wait.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Audio counts as arriving once this much more has been written: eight periods of the host.
constexpr uint64_t kAudioFrames = 4096;
// A program asked to stop must be gone within this time; `vad volume` must answer within it.
constexpr auto kAnswerTimeout = 15s;

// The course of one trial; each step returns false after setting the failure.
class Trial {
public:
  Trial(const FaultPlan& plan, const TrialSettings& settings, const std::function<bool()>& interrupted)
      : plan_(plan), settings_(settings), interrupted_(interrupted), road_(settings.programs) {}

  TrialOutcome Run();

private:
  bool Fail(const std::string& what) {
    if (outcome_.failure.empty()) outcome_.failure = interrupted_ && interrupted_() ? "interrupted" : what;
    return false;
  }
  // Polls `condition` until it holds or the deadline passes.
  bool Within(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (condition()) return true;
      if (Clock::now() >= deadline || (interrupted_ && interrupted_())) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  void Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }
  bool Launch(RoadProgram program) {
    std::string error;
    return road_.Launch(program, error) || Fail(error);
  }
  uint64_t CurrentFrames() const {
    const auto& files = road_.RecorderFiles();
    return files.empty() ? 0 : RoadProcesses::FramesIn(files.back());
  }
  bool KillVictim() {
    outcome_.linkedAtKill = Linked();
    return road_.Kill(plan_.victim) || Fail(std::string(RoadProgramName(plan_.victim)) + " could not be reaped");
  }
  // The recorder notices a new connection within its 50 ms poll; audio in its file shows it sooner.
  bool Linked() {
    ChildProcess* recorder = road_.Current(RoadProgram::kRecorder);
    if (recorder == nullptr) return false;
    return !recorder->WaitForLine("device connected", 0ms).empty() || CurrentFrames() > 0;
  }

  bool FormRoadStepByStep();
  bool LaunchAndKillBeforeLink();
  bool KillDuringVolumeChange();
  bool FormRoadAndKill();
  bool Restart();
  bool Recover();
  bool CheckAudioGoesOn(const char* after);
  bool CheckRestartedRecorder(const char* after);
  bool CheckVolumeChange();
  bool CheckRecordingsReadable();

  const FaultPlan& plan_;
  const TrialSettings& settings_;
  const std::function<bool()>& interrupted_;
  RoadProcesses road_;
  TrialOutcome outcome_;
  Clock::time_point restartedAt_{};
  uint64_t framesAtRestart_ = 0;
};

// Helper, then recorder, then audio server, each once the one before is ready, until audio flows.
bool Trial::FormRoadStepByStep() {
  if (!Launch(RoadProgram::kHelper)) return false;
  if (!Within(settings_.deadline, [&] { return road_.HelperSocketExists(); }))
    return Fail("the road did not form: the helper offered no service");
  if (!Launch(RoadProgram::kRecorder)) return false;
  if (road_.Current(RoadProgram::kRecorder)->WaitForLine("registered with the helper", settings_.deadline).empty())
    return Fail("the road did not form: the recorder was not registered");
  if (!Launch(RoadProgram::kAudioServer)) return false;
  if (!Within(settings_.deadline, [&] { return CurrentFrames() > kAudioFrames; }))
    return Fail("the road did not form: no audio reached the recorder");
  return true;
}

// All three launched in the plan's order without waiting for one another; the victim dies the
// plan's delay after its own launch, which may fall before the launches of the others.
bool Trial::LaunchAndKillBeforeLink() {
  const auto start = Clock::now();
  bool killPending = false;
  Clock::time_point killAt{};
  for (size_t i = 0; i < plan_.launchOrder.size(); ++i) {
    const auto launchAt = start + i * plan_.launchGap;
    if (killPending && killAt <= launchAt) {
      std::this_thread::sleep_until(killAt);
      if (!KillVictim()) return false;
      killPending = false;
    }
    std::this_thread::sleep_until(launchAt);
    if (!Launch(plan_.launchOrder[i])) return false;
    if (plan_.launchOrder[i] == plan_.victim) {
      killPending = true;
      killAt = Clock::now() + plan_.killDelay;
    }
  }
  if (killPending) {
    std::this_thread::sleep_until(killAt);
    if (!KillVictim()) return false;
  }
  return true;
}

// The victim dies while `vad volume` has a change on its way; the request must still end.
bool Trial::KillDuringVolumeChange() {
  std::string error;
  auto request = road_.StartVad({"volume", plan_.volumeDuring}, error);
  if (request == nullptr) return Fail(error);
  Pause(plan_.killDelay);
  if (!KillVictim()) return false;
  if (request->Wait(kAnswerTimeout) == -1) {
    request->Signal(SIGKILL);
    request->Wait(5s);
    return Fail("vad volume hung: no answer " + std::to_string(kAnswerTimeout.count()) + " s after the kill");
  }
  return true;
}

bool Trial::FormRoadAndKill() {
  switch (plan_.moment) {
    case FaultMoment::kBeforeLink:
      if (!LaunchAndKillBeforeLink()) return false;
      break;
    case FaultMoment::kDuringAudio:
      if (!FormRoadStepByStep()) return false;
      Pause(plan_.killDelay);
      if (!KillVictim()) return false;
      break;
    case FaultMoment::kDuringVolume:
      if (!FormRoadStepByStep() || !KillDuringVolumeChange()) return false;
      break;
  }
  return true;
}

bool Trial::Restart() {
  Pause(plan_.restartPause);
  framesAtRestart_ = CurrentFrames();
  restartedAt_ = Clock::now();
  return Launch(plan_.victim);
}

// Audio reaches the recorder that kept running, beyond what it had at the restart.
bool Trial::CheckAudioGoesOn(const char* after) {
  if (!Within(settings_.deadline, [&] { return CurrentFrames() > framesAtRestart_ + kAudioFrames; }))
    return Fail(std::string("no audio reached the recorder within ") +
                std::to_string(settings_.deadline.count() / 1000) + " s after " + after);
  return true;
}

// A recorder started now registers with the helper and receives audio.
bool Trial::CheckRestartedRecorder(const char* after) {
  if (!Within(settings_.deadline, [&] { return CurrentFrames() > kAudioFrames; })) {
    const bool registered =
        !road_.Current(RoadProgram::kRecorder)->WaitForLine("registered with the helper", 0ms).empty();
    return Fail(std::string("no audio reached the restarted recorder within ") +
                std::to_string(settings_.deadline.count() / 1000) + " s after " + after +
                (registered ? " (it was registered with the helper)" : " (it was never registered with the helper)"));
  }
  return true;
}

bool Trial::Recover() {
  switch (plan_.victim) {
    case RoadProgram::kRecorder:
      if (!CheckRestartedRecorder("its restart")) return false;
      break;
    case RoadProgram::kAudioServer:
      if (!CheckAudioGoesOn("the audio server's restart")) return false;
      break;
    case RoadProgram::kHelper: {
      if (!Within(settings_.deadline, [&] { return road_.HelperSocketExists(); }))
        return Fail("the restarted helper offered no service");
      if (!CheckAudioGoesOn("the helper's restart")) return false;
      // The driver links again: a new recorder's endpoint reaches it through the new helper.
      ChildProcess* old = road_.Current(RoadProgram::kRecorder);
      old->Signal(SIGINT);
      const int status = old->Wait(kAnswerTimeout);
      if (status == -1) return Fail("the recorder hung: not ended after Ctrl-C");
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("the recorder did not end cleanly after Ctrl-C (status " + std::to_string(status) + ")");
      if (!Launch(RoadProgram::kRecorder)) return false;
      if (!CheckRestartedRecorder("the helper's restart: the driver did not link again")) return false;
      break;
    }
  }
  outcome_.recoverySeconds = std::chrono::duration<double>(Clock::now() - restartedAt_).count();
  return true;
}

bool Trial::CheckVolumeChange() {
  std::vector<std::string> out;
  const int status = road_.RunVad({"volume", plan_.volumeAfter}, kAnswerTimeout, out);
  if (status == -1) return Fail("vad volume hung after the recovery");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail("vad volume " + plan_.volumeAfter + " failed after the recovery (status " + std::to_string(status) +
                ")");
  const std::string expected = "volume changed: " + plan_.volumeAfter;
  if (road_.Current(RoadProgram::kRecorder)->WaitForLine(expected, settings_.deadline).empty())
    return Fail("the volume change to " + plan_.volumeAfter + " did not reach the recorder");
  return true;
}

bool Trial::CheckRecordingsReadable() {
  for (const std::string& file : road_.RecorderFiles()) {
    std::error_code code;
    // A recorder killed while it was starting may not have made its file yet, or not its
    // header: that is written once the device's rate is known, with the first audio.
    if (!fs::exists(file, code) || fs::file_size(file, code) == 0) continue;
    WavContents contents;
    std::string error;
    if (!ReadWavFile(file, contents, error)) return Fail("a recording is unreadable: " + error);
  }
  return true;
}

TrialOutcome Trial::Run() {
  std::string error;
  bool ok = road_.Prepare(settings_.parentFolder, error) || Fail(error);
  ok = ok && FormRoadAndKill() && Restart() && Recover() && CheckVolumeChange();
  // The programs are stopped in any case; a hang there is a failure of its own.
  const std::string stopProblems = road_.StopAll(kAnswerTimeout);
  if (ok && !stopProblems.empty()) ok = Fail(stopProblems);
  ok = ok && CheckRecordingsReadable();
  outcome_.recovered = ok;
  if (!ok && settings_.keepFailed) {
    road_.Keep();
    outcome_.keptFolder = road_.Folder();
  }
  return outcome_;
}

}  // namespace

TrialOutcome RunFaultTrial(const FaultPlan& plan, const TrialSettings& settings,
                           const std::function<bool()>& interrupted) {
  Trial trial(plan, settings, interrupted);
  return trial.Run();
}
