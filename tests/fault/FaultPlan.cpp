#include "tests/fault/FaultPlan.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

namespace {

// SplitMix64: spreads neighbouring seeds and trial numbers over unrelated generator states.
uint64_t Mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

// A volume scalar that prints the same in `vad volume` and in the recorder's log: a multiple
// of 1/16 between 1/16 and 15/16.
std::string VolumeText(unsigned sixteenths) {
  char text[16];
  std::snprintf(text, sizeof text, "%g", sixteenths / 16.0);
  return text;
}

}  // namespace

const char* FaultMomentName(FaultMoment moment) {
  switch (moment) {
    case FaultMoment::kBeforeLink:
      return "before-link";
    case FaultMoment::kDuringAudio:
      return "during-audio";
    case FaultMoment::kDuringVolume:
      return "during-volume";
  }
  return "?";
}

FaultPlan MakeFaultPlan(uint64_t seed, unsigned trial, const std::vector<RoadProgram>& victims) {
  std::vector<std::pair<RoadProgram, FaultMoment>> pairs;
  for (RoadProgram victim : victims)
    for (FaultMoment moment : kFaultMoments) pairs.emplace_back(victim, moment);
  std::mt19937_64 order(Mix(seed));
  std::shuffle(pairs.begin(), pairs.end(), order);

  FaultPlan plan;
  plan.trial = trial;
  std::tie(plan.victim, plan.moment) = pairs[(trial - 1) % pairs.size()];
  std::mt19937_64 random(Mix(seed ^ Mix(trial)));
  auto between = [&](unsigned low, unsigned high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<unsigned>(low, high)(random));
  };
  std::shuffle(plan.launchOrder.begin(), plan.launchOrder.end(), random);
  plan.launchGap = between(0, 50);
  switch (plan.moment) {
    // Counted from the victim's own launch: the driver links some 20 to 30 ms after the last
    // of the three has started.
    case FaultMoment::kBeforeLink:
      plan.killDelay = between(0, 40);
      break;
    case FaultMoment::kDuringAudio:
      plan.killDelay = between(0, 250);
      break;
    // A volume change takes a few milliseconds from the request to the recorder.
    case FaultMoment::kDuringVolume:
      plan.killDelay = between(0, 40);
      break;
  }
  plan.restartPause = between(0, 500);
  const unsigned during = static_cast<unsigned>(between(1, 15).count());
  plan.volumeDuring = VolumeText(during);
  plan.volumeAfter = VolumeText(during % 15 + 1);  // always another value
  return plan;
}

std::string DescribePlan(const FaultPlan& plan) {
  std::string text = std::string(RoadProgramName(plan.victim)) + " killed " + FaultMomentName(plan.moment);
  if (plan.moment == FaultMoment::kBeforeLink) {
    text += " (started";
    for (RoadProgram program : plan.launchOrder) text += std::string(" ") + RoadProgramName(program);
    text += ", " + std::to_string(plan.launchGap.count()) + " ms apart)";
  }
  text += " at +" + std::to_string(plan.killDelay.count()) +
          (plan.moment == FaultMoment::kBeforeLink ? " ms after its start" : " ms") + ", restarted after " +
          std::to_string(plan.restartPause.count()) + " ms";
  return text;
}
