// The fixture of the end-to-end tests: a private folder with the driver bundle in its plug-in
// folder, and the three programs of the capture road started as real processes against one
// private service folder.
//
// The service folder is one per test process (the transport fixes it at the first connection),
// so that the test itself can speak to the audio server's control service; each test's
// processes are stopped before the next test starts.
#pragma once

#include "tools/process/ChildProcess.h"
#include "tools/process/DescriptorCount.h"
#include "tools/process/SupervisedProcess.h"
#include "tools/process/TempFolder.h"
#include "tools/process/Wait.h"
#include "tools/vad/wav/WavReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using pelkin::process::ChildProcess;
using pelkin::process::CountOpenDescriptors;
using pelkin::process::SupervisedProcess;
using pelkin::process::WaitUntil;

class CaptureRoad : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  static const std::string& ServiceFolder();
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // The processes belong to the fixture, which stops them after the test.
  // The helper admits `vad` (and what `extra` adds) run by this test's user, or by any user
  // when `ownUserOnly` is false.
  ChildProcess* StartHelper(std::vector<std::string> extra = {}, bool ownUserOnly = true);
  // `vad record FILE --rate 44100 EXTRA...`; its standard error (where it speaks) is read as
  // its output lines.
  ChildProcess* StartRecorder(const std::string& file, std::vector<std::string> extra = {});
  // The exit code TearDown expects of a started process (0 unless said here).
  void ExpectExit(ChildProcess* process, int code) { expectedExit_[process] = code; }
  // `vad audio-server` on the fixture's plug-in folder, with `extra` options; waits for its
  // control service unless told not to.
  ChildProcess* StartAudioServer(std::vector<std::string> extra = {}, bool waitForService = true);
  // The same, started again whenever it ends (as the demo and the service manager do), under
  // the process name AudioServerName(); waits for the first instance's control service.
  SupervisedProcess* StartSupervisedAudioServer(std::vector<std::string> extra = {});
  // A process name private to this test process, for the audio server and the helper's restart.
  static std::string AudioServerName();
  // Runs `vad ARGS...` to its end: the exit code, stdout lines and the stderr text.
  struct Outcome {
    int exitCode = -1;
    std::vector<std::string> out;
    std::string err;
  };
  Outcome RunVad(const std::vector<std::string>& args);

  // Frames in a WAV that is being written (its header is always current); 0 when unreadable.
  static uint64_t FramesIn(const std::string& wav);
  static bool HasLine(ChildProcess& process, const std::string& text);

  std::unique_ptr<pelkin::process::TempFolder> scratch_;  // folder_, removed after the processes
  std::string folder_, plugIns_;
  std::vector<std::unique_ptr<ChildProcess>> started_;
  std::vector<std::unique_ptr<SupervisedProcess>> supervised_;
  std::map<const ChildProcess*, int> expectedExit_;
};
