// What one trial of the fault injection does: which program is killed, at which point of the
// road's course, and the random delays around the kill. A plan follows from the run's seed and
// the trial's number alone, so that any trial can be run again by itself.
#pragma once

#include "tests/fault/RoadProcesses.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class FaultMoment {
  kBeforeLink,    // while the three programs are starting and the driver is not linked yet
  kDuringAudio,   // while audio flows from the driver to the recorder
  kDuringVolume,  // while a volume change travels from the audio server to the recorder
};
inline constexpr FaultMoment kFaultMoments[] = {FaultMoment::kBeforeLink, FaultMoment::kDuringAudio,
                                                FaultMoment::kDuringVolume};
const char* FaultMomentName(FaultMoment moment);

struct FaultPlan {
  unsigned trial = 0;  // from 1
  RoadProgram victim = RoadProgram::kRecorder;
  FaultMoment moment = FaultMoment::kDuringAudio;
  // Before the link the programs are launched in this order, this far apart.
  std::array<RoadProgram, 3> launchOrder{RoadProgram::kHelper, RoadProgram::kRecorder, RoadProgram::kAudioServer};
  std::chrono::milliseconds launchGap{0};
  // From the moment's start (the victim's launch, audio flowing, the volume request sent) to
  // the kill.
  std::chrono::milliseconds killDelay{0};
  // From the kill to the victim's next start.
  std::chrono::milliseconds restartPause{0};
  // The volume scalars set during the trial and after its recovery, as `vad volume` takes them.
  std::string volumeDuring, volumeAfter;
};

// Every trial number gets a victim and moment of its own: the pairs of `victims` and the
// moments, in an order shuffled by the seed, repeat every victims × moments trials, so that a
// short run covers each pair once.
FaultPlan MakeFaultPlan(uint64_t seed, unsigned trial, const std::vector<RoadProgram>& victims);
std::string DescribePlan(const FaultPlan& plan);
