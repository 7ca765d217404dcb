// One trial of the fault injection: the capture road is formed in a private folder, the plan's
// victim is killed with SIGKILL at the plan's point and started again, and the road must
// recover before a deadline:
//   - a restarted recorder receives audio again (the helper pushes its endpoint to the driver);
//   - a restarted audio server's driver is answered with the endpoint the helper holds, and
//     audio reaches the recorder that kept running, which registers nothing again;
//   - after a restarted helper, audio goes on, and the driver links again: a recorder that
//     registers with the new helper receives audio;
// and in every case a volume change made afterwards reaches the recorder, every program ends
// cleanly when asked to, and every recording, the killed recorder's included, stays readable.
// Every wait is bounded: a program that does not answer in time fails the trial as hung.
#pragma once

#include "tests/fault/FaultPlan.h"
#include "tests/fault/RoadProcesses.h"

#include <chrono>
#include <functional>
#include <string>

struct TrialSettings {
  RoadPrograms programs;
  std::string parentFolder;                   // trial folders are made here
  std::chrono::milliseconds deadline{20000};  // for forming the road and for each recovery step
  bool keepFailed = false;                    // keep a failed trial's folder with its logs
};

struct TrialOutcome {
  bool recovered = false;
  std::string failure;        // what did not recover, when not recovered
  bool linkedAtKill = false;  // the driver was linked to the recorder when the victim died
  // From the victim's restart to the last recovery step: audio reaching the recorder, and after
  // a helper's restart audio reaching a recorder registered with the new helper.
  double recoverySeconds = 0;
  std::string keptFolder;  // set when the folder was kept
};

// `interrupted` is polled during every wait; a run that is interrupted ends as not recovered.
TrialOutcome RunFaultTrial(const FaultPlan& plan, const TrialSettings& settings,
                           const std::function<bool()>& interrupted);
