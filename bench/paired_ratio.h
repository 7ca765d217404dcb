// A measurement beside its baseline, call by call in one loop: each benchmark iteration runs
// one call of each, in an order drawn at random per pair, so that both see the same machine
// and run the same number of times. The per-pair ratio measured/baseline is reported as min,
// median and max (counters and one line on standard error, with the goal when there is one);
// the iteration's manual time is the measured call's cost.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace paired {

struct Times {
  std::vector<double> measured, baseline, ratios;  // seconds, seconds, measured/baseline
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The seconds `call` takes, or -1 when it returns false.
template <typename Call>
double TimeCall(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = call();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

// `measured` and `baseline` are called as `double()`: the cost of one call (seconds, or the
// quantity the benchmark compares), negative when it failed, which ends the benchmark with an
// error. A call may do untimed work (a reset) around what it times. `warmUp` pairs run first.
template <typename Measured, typename Baseline>
Times Run(benchmark::State& state, int warmUp, Measured&& measured, Baseline&& baseline) {
  Times times;
  for (int i = 0; i < warmUp; ++i)
    if (measured() < 0 || baseline() < 0) {
      state.SkipWithError("a warm-up call failed");
      return times;
    }
  std::mt19937 order(20261219);
  for (auto _ : state) {
    const bool measuredFirst = (order() & 1) != 0;
    double cost[2] = {};
    for (int k = 0; k < 2; ++k) {
      const bool isMeasured = (k == 0) == measuredFirst;
      cost[isMeasured ? 0 : 1] = isMeasured ? measured() : baseline();
    }
    if (cost[0] < 0 || cost[1] < 0) {
      state.SkipWithError("a call failed");
      return times;
    }
    times.measured.push_back(cost[0]);
    times.baseline.push_back(cost[1]);
    times.ratios.push_back(cost[0] / cost[1]);
    state.SetIterationTime(cost[0]);
  }
  return times;
}

// Counters and the summary line; `goal` <= 0 when the ratio has none.
// `prefix` starts the counters' names, for a benchmark that reports more than one comparison.
inline void Report(benchmark::State& state, const Times& times, const std::string& what, double goal,
                   const std::string& prefix = "") {
  if (times.ratios.empty()) return;
  const auto [lowest, highest] = std::minmax_element(times.ratios.begin(), times.ratios.end());
  const double median = Median(times.ratios);
  state.counters[prefix + "measured_us"] = Median(times.measured) * 1e6;
  state.counters[prefix + "baseline_us"] = Median(times.baseline) * 1e6;
  state.counters[prefix + "ratio_min"] = *lowest;
  state.counters[prefix + "ratio_median"] = median;
  state.counters[prefix + "ratio_max"] = *highest;
  char goalText[48] = "no goal";
  if (goal > 0) std::snprintf(goalText, sizeof goalText, "goal <= %.2f: %s", goal, median <= goal ? "met" : "not met");
  std::fprintf(
      stderr,
      "%s: %zu alternated pairs, median %.1f us against %.1f us; ratio per pair min %.3f median %.3f max %.3f (%s)\n",
      what.c_str(), times.ratios.size(), Median(times.measured) * 1e6, Median(times.baseline) * 1e6, *lowest, median,
      *highest, goalText);
}

}  // namespace paired
