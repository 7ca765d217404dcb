/*
 * Runs the helper, the audio server and the recorder as child processes around one private folder,
 * which holds a copy of the driver bundle, the logs and the recordings. Prepare has to succeed
 * first, because the launches build their paths from the folder it sets. Each launch appends an
 * instance to its program's list, and the last one is the instance that Kill and StopAll act on.
 * Earlier instances stay listed until the destructor, which can then write out what each of them
 * printed. Single vad commands run beside these lists and belong to their caller.
 */
#include "tests/fault/RoadProcesses.h"

#include "lib/xpc/LVADHelperProtocol.h"
#include "tools/vad/host/BundleTrust.h"
#include "tools/vad/wav/WavReader.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The enumerator's value is the program's slot in instances_, so a new program needs a slot there
// too.
size_t Index(RoadProgram program) { return static_cast<size_t>(program); }

// A kill is delivered at once; the wait only covers the kernel's clean-up of the process.
constexpr auto kReapTimeout = 10s;

}  // namespace

const char* RoadProgramName(RoadProgram program) {
  switch (program) {
    case RoadProgram::kHelper:
      return "helper";
    case RoadProgram::kAudioServer:
      return "audio-server";
    case RoadProgram::kRecorder:
      return "recorder";
  }
  return "?";
}

// Ends every instance, not just the current ones, before the folder is touched, so that none of
// them still writes there while output is collected or the folder is released.
RoadProcesses::~RoadProcesses() {
  for (auto& instances : instances_) {
    for (auto& instance : instances) {
      instance->Signal(SIGKILL);
      instance->Wait(kReapTimeout);
    }
  }
  // A kept folder also gets what each instance printed, beside the programs' logs.
  if (keep_) {
    for (RoadProgram program : kRoadPrograms) {
      std::ofstream out(folder_ + "/" + RoadProgramName(program) + ".out");
      unsigned number = 0;
      for (auto& instance : instances_[Index(program)]) {
        instance->WaitForLine("\x01", 2s);  // the output ends with the process
        out << "---- instance " << ++number << " (pid " << instance->Pid() << ")\n";
        for (const std::string& line : instance->Lines()) out << line << "\n";
      }
    }
  }
  // The ChildProcess destructors join their output readers before the folder goes.
  for (auto& instances : instances_) instances.clear();
  scratch_.reset();
}

bool RoadProcesses::Prepare(const std::string& parent, std::string& error) {
  scratch_ = std::make_unique<pelkin::process::TempFolder>("trial-", parent);
  if (!scratch_->Made()) {
    error = "cannot make a private folder under " + parent;
    return false;
  }
  // Keeping may have been requested before there was a folder; the request is passed on now.
  if (keep_) scratch_->Keep();
  folder_ = scratch_->Path();
  std::error_code code;
  const std::string plugIns = folder_ + "/root/Library/Audio/Plug-Ins/HAL";
  fs::create_directories(plugIns, code);
  // Each step runs only if the one before succeeded. A later successful call would clear the code
  // and hide the first error.
  if (!code) fs::create_directories(ServiceDir(), code);
  // The bundle keeps its own name below HAL. The path must not end in a slash, or filename() would
  // be empty; main passes a canonical path.
  if (!code)
    fs::copy(programs_.driverBundle, plugIns + "/" + fs::path(programs_.driverBundle).filename().string(),
             fs::copy_options::recursive, code);
  if (code) {
    error = "cannot prepare " + folder_ + ": " + code.message();
    return false;
  }
  // The host loads only bundles below folders that nobody else may write.
  RemoveGroupAndOtherWrite(folder_ + "/root");
  return true;
}

std::string RoadProcesses::LogPath(RoadProgram program) const {
  return folder_ + "/" + RoadProgramName(program) + ".log";
}

// Returns once the process is started, not once it is ready; callers wait for the helper's socket
// or for a printed line. A failed start adds no instance.
bool RoadProcesses::Launch(RoadProgram program, std::string& error) {
  std::vector<std::string> argv;
  switch (program) {
    case RoadProgram::kHelper:
      // The peer requirement is widened to exactly the vad program run by this user.
      argv = {programs_.helper, "--foreground",           "--trust-own-user",   "--service-dir", ServiceDir(),
              "--system-root",  folder_ + "/root",        "--allow-executable", programs_.vad,   "--only-allowed",
              "--allow-user",   std::to_string(getuid()), "--log-level",        "warning"};
      break;
    case RoadProgram::kAudioServer:
      argv = {programs_.vad, "audio-server",     "--plugins", folder_ + "/root/Library/Audio/Plug-Ins/HAL",
              "--state",     folder_ + "/state", "--source",  "tone"};
      break;
    case RoadProgram::kRecorder: {
      // Each recorder gets a new file, recording-1.wav, then recording-2.wav, so a restart leaves
      // the killed recorder's file in place to be checked. The name is listed before the start, so
      // the last entry may not exist yet. Since exec keeps the shell's process ID, signals reach
      // the recorder itself.
      const std::string file = folder_ + "/recording-" + std::to_string(recorderFiles_.size() + 1) + ".wav";
      recorderFiles_.push_back(file);
      // The recorder speaks on standard error; the shell (which execs it) hands that to the reader.
      argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", programs_.vad, "record", file, "--rate", "44100"};
      break;
    }
  }
  auto process = std::make_unique<ChildProcess>();
  // Each instance appends to its program's log, so a trial's log shows every instance in turn.
  if (!process->Start({argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceDir()}, LogPath(program)}, error)) return false;
  instances_[Index(program)].push_back(std::move(process));
  return true;
}

// Null until the first launch. The instance may already have ended, as after Kill. The pointer
// survives later launches, because the list owns its processes through unique_ptr.
ChildProcess* RoadProcesses::Current(RoadProgram program) {
  auto& instances = instances_[Index(program)];
  return instances.empty() ? nullptr : instances.back().get();
}

// A program that was never launched counts as killed; false means only that the process was not
// reaped in time.
bool RoadProcesses::Kill(RoadProgram program) {
  ChildProcess* process = Current(program);
  if (process == nullptr) return true;
  process->Signal(SIGKILL);
  return process->Wait(kReapTimeout) != -1;
}

// A file that is missing or not yet readable counts as 0 frames, so polling callers simply try
// again.
uint64_t RoadProcesses::FramesIn(const std::string& wav) {
  WavContents contents;
  std::string error;
  return ReadWavFile(wav, contents, error) ? contents.Frames() : 0;
}

bool RoadProcesses::HelperSocketExists() const {
  struct stat st {};
  const std::string socket = ServiceDir() + "/" + kVADHelperServiceName;
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The caller owns the process and must see it end, since neither StopAll nor the destructor knows
// of it. Every call takes a new log number, even if the start fails.
std::unique_ptr<ChildProcess> RoadProcesses::StartVad(const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> argv = {programs_.vad};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = std::make_unique<ChildProcess>();
  const std::string log = folder_ + "/vad-" + std::to_string(++vadRuns_) + ".log";
  if (!process->Start({argv, {"PELKIN_XPC_SERVICE_DIR=" + ServiceDir()}, log}, error)) return nullptr;
  return process;
}

// Returns the wait status, or -1 both when the command could not start, with the error as the only
// line in out, and when it timed out.
int RoadProcesses::RunVad(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                          std::vector<std::string>& out) {
  std::string error;
  auto process = StartVad(args, error);
  if (process == nullptr) {
    out = {error};
    return -1;
  }
  int status = process->Wait(timeout);
  // The result of the second wait is ignored, so status stays -1 and the caller still learns of
  // the timeout.
  if (status == -1) {
    process->Signal(SIGKILL);
    process->Wait(kReapTimeout);
  }
  // The output ends with the process; waiting for a line that never comes collects the rest.
  process->WaitForLine("\x01", 2s);
  out = process->Lines();
  return status;
}

// Stops the current instances one by one, the recorder first and the helper last, so the grace
// applies to each program separately. An empty result means that every launched program was still
// running and then exited with 0.
std::string RoadProcesses::StopAll(std::chrono::milliseconds grace) {
  std::string problems;
  for (RoadProgram program : {RoadProgram::kRecorder, RoadProgram::kAudioServer, RoadProgram::kHelper}) {
    ChildProcess* process = Current(program);
    if (process == nullptr) continue;
    // A program that ended before it was asked to is a problem whatever its status, even 0.
    if (!process->Running()) {
      const int status = process->ExitStatus();
      problems += std::string(problems.empty() ? "" : "; ") + RoadProgramName(program) + " had ended (status " +
                  std::to_string(status) + ")";
      continue;
    }
    process->Signal(program == RoadProgram::kRecorder ? SIGINT : SIGTERM);
    const int status = process->Wait(grace);
    if (status == -1) {
      process->Signal(SIGKILL);
      process->Wait(kReapTimeout);
      problems += std::string(problems.empty() ? "" : "; ") + RoadProgramName(program) + " hung: not ended " +
                  std::to_string(grace.count()) + " ms after the stop request";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // The number is the raw wait status: exit code 1 shows as 256, and death by SIGKILL as 9.
      problems += std::string(problems.empty() ? "" : "; ") + RoadProgramName(program) +
                  " did not end cleanly (status " + std::to_string(status) + ")";
    }
  }
  return problems;
}
