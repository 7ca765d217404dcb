// The plans of the fault injection: a short run must cover every victim at every point, and a
// trial must be repeatable from its seed and number.
#include "tests/fault/FaultPlan.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

TEST(FaultPlan, EachRunOfVictimsTimesMomentsTrialsCoversEveryPairOnce) {
  const std::vector<std::vector<RoadProgram>> victimSets = {
      {RoadProgram::kHelper, RoadProgram::kAudioServer, RoadProgram::kRecorder}, {RoadProgram::kAudioServer}};
  for (const auto& victims : victimSets) {
    for (uint64_t seed : {0ull, 1ull, 20261218ull}) {
      const unsigned pairs = static_cast<unsigned>(victims.size() * std::size(kFaultMoments));
      for (unsigned start : {1u, 1u + pairs, 1u + 7 * pairs}) {
        std::set<std::pair<RoadProgram, FaultMoment>> seen;
        for (unsigned trial = start; trial < start + pairs; ++trial) {
          const FaultPlan plan = MakeFaultPlan(seed, trial, victims);
          seen.emplace(plan.victim, plan.moment);
        }
        EXPECT_EQ(seen.size(), pairs) << "seed " << seed << ", from trial " << start;
      }
    }
  }
}

TEST(FaultPlan, ATrialIsRepeatableAndItsVolumesDiffer) {
  const std::vector<RoadProgram> all(std::begin(kRoadPrograms), std::end(kRoadPrograms));
  std::set<long> killDelays;
  for (unsigned trial = 1; trial <= 200; ++trial) {
    const FaultPlan plan = MakeFaultPlan(7, trial, all);
    EXPECT_EQ(DescribePlan(plan), DescribePlan(MakeFaultPlan(7, trial, all)));
    EXPECT_NE(plan.volumeDuring, plan.volumeAfter) << "trial " << trial;
    // The recorder logs the scalar with six significant digits: the texts must survive that.
    for (const std::string& volume : {plan.volumeDuring, plan.volumeAfter}) {
      const double value = std::stod(volume);
      EXPECT_GT(value, 0.0);
      EXPECT_LT(value, 1.0);
      EXPECT_LE(volume.size(), 8u) << volume;
    }
    std::set<RoadProgram> order(plan.launchOrder.begin(), plan.launchOrder.end());
    EXPECT_EQ(order.size(), 3u) << "every program is launched once";
    killDelays.insert(plan.killDelay.count());
  }
  EXPECT_GT(killDelays.size(), 50u) << "the kill points are spread, not fixed";
  EXPECT_NE(DescribePlan(MakeFaultPlan(7, 1, all)) + DescribePlan(MakeFaultPlan(7, 2, all)),
            DescribePlan(MakeFaultPlan(8, 1, all)) + DescribePlan(MakeFaultPlan(8, 2, all)));
}

}  // namespace
