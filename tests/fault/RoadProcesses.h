// The three programs of the capture road (helper daemon, audio server host with the driver,
// recorder) run as real processes in one private folder with its own service folder, so that
// any of them can be killed and started again while the others go on.
//
// Ownership: every process started here belongs to this object, also after it has ended; the
// destructor kills what still runs and removes the folder (unless kept). One thread uses an
// object; the processes' output readers are ChildProcess's own threads.
#pragma once

#include "tools/process/ChildProcess.h"
#include "tools/process/TempFolder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using pelkin::process::ChildProcess;

// Where the programs under test are.
struct RoadPrograms {
  std::string vad;           // the vad program (audio server host and recorder)
  std::string helper;        // the helper daemon
  std::string driverBundle;  // the driver bundle, copied into the private plug-in folder
};

enum class RoadProgram { kHelper, kAudioServer, kRecorder };
inline constexpr RoadProgram kRoadPrograms[] = {RoadProgram::kHelper, RoadProgram::kAudioServer,
                                                RoadProgram::kRecorder};
const char* RoadProgramName(RoadProgram program);

class RoadProcesses {
public:
  explicit RoadProcesses(RoadPrograms programs) : programs_(std::move(programs)) {}
  RoadProcesses(const RoadProcesses&) = delete;
  RoadProcesses& operator=(const RoadProcesses&) = delete;
  ~RoadProcesses();

  // Makes the private folder under `parent` with the driver in its plug-in folder.
  bool Prepare(const std::string& parent, std::string& error);
  // Keeps the folder after the end, for a look at the logs of a failed trial.
  void Keep() {
    keep_ = true;
    if (scratch_ != nullptr) scratch_->Keep();
  }
  const std::string& Folder() const { return folder_; }

  // Launches a new instance of `program` (a recorder writes a file of its own each time).
  // Returns at once; nothing waits for the program to be ready.
  bool Launch(RoadProgram program, std::string& error);
  // The instance launched last, or null before the first launch.
  ChildProcess* Current(RoadProgram program);
  // SIGKILL to the current instance, then reaps it; false when it could not be reaped in time.
  bool Kill(RoadProgram program);

  // Files of the recorders in launch order; the last is the current recorder's.
  const std::vector<std::string>& RecorderFiles() const { return recorderFiles_; }
  // Frames in a recording being written (its header is kept current); 0 while unreadable.
  static uint64_t FramesIn(const std::string& wav);
  // True once the helper's service socket exists.
  bool HelperSocketExists() const;

  // Runs `vad ARGS...` against the private service folder, to its end or until `timeout`, when
  // it is killed. The wait status, or -1 when it had to be killed; `out` gets its output lines.
  int RunVad(const std::vector<std::string>& args, std::chrono::milliseconds timeout, std::vector<std::string>& out);
  // Starts `vad ARGS...` without waiting for it; the caller waits on the result.
  std::unique_ptr<ChildProcess> StartVad(const std::vector<std::string>& args, std::string& error);

  // Asks every running program to stop as a user would (Ctrl-C for the recorder, a termination
  // request for the others), recorder first. Each must end cleanly within `grace`; one that
  // does not is killed and named in the result, which is empty when all ended cleanly.
  std::string StopAll(std::chrono::milliseconds grace);

private:
  std::string ServiceDir() const { return folder_ + "/xpc"; }
  std::string LogPath(RoadProgram program) const;

  const RoadPrograms programs_;
  std::unique_ptr<pelkin::process::TempFolder> scratch_;  // holds folder_
  std::string folder_;
  bool keep_ = false;
  // Every instance ever launched, per program, in launch order.
  std::vector<std::unique_ptr<ChildProcess>> instances_[3];
  std::vector<std::string> recorderFiles_;
  unsigned vadRuns_ = 0;
};
