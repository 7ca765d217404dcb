// The library's date text forms beside localtime_r/gmtime_r + strftime of the same fields.
//
// Each *_Ratio benchmark measures both sides in repetitions of kCallsPerSide calls each, the
// two sides in a random order per repetition, over the same times, and reports the
// per-repetition ratio (library time / strftime time) as min, median and max. The plain
// benchmarks give each side's cost per call on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "lib/core/LDateTime.h"

namespace {

constexpr int kCallsPerSide = 4000;
constexpr int kRepetitions = 41;

const std::vector<long>& Times() {
  static const std::vector<long> times = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::mt19937_64 rng(20240229);
    std::uniform_int_distribution<long> pick(86400, 4102444800L);  // 1970 to 2100
    std::vector<long> all(kCallsPerSide);
    for (long& t : all) t = pick(rng);
    return all;
  }();
  return times;
}

struct Form {
  void (*library)(long, char*);
  void (*reference)(long, char*);
};

void LibraryDateTime(long t, char* out) { LDateTime(t).GetDateTime(out); }
void StrftimeDateTime(long t, char* out) {
  time_t v = t;
  struct tm parts {};
  localtime_r(&v, &parts);
  strftime(out, kLDateTimeTextSize, "%Y-%m-%d %H:%M:%S", &parts);
}
void LibraryDateUTC(long t, char* out) { LDateTime(t).GetDateUTC(out); }
void StrftimeDateUTC(long t, char* out) {
  time_t v = t;
  struct tm parts {};
  gmtime_r(&v, &parts);
  strftime(out, kLDateTimeTextSize, "%Y-%m-%d", &parts);
}
void LibraryTimeHHCMM(long t, char* out) { LDateTime::GetTimeHHCMM(t, out); }
void StrftimeTimeHHCMM(long t, char* out) {
  time_t v = t;
  struct tm parts {};
  localtime_r(&v, &parts);
  strftime(out, kLDateTimeTextSize, "%H:%M", &parts);
}

const Form kForms[] = {
    {LibraryDateTime, StrftimeDateTime},
    {LibraryDateUTC, StrftimeDateUTC},
    {LibraryTimeHHCMM, StrftimeTimeHHCMM},
};

double TimeSide(void (*form)(long, char*), const std::vector<long>& times) {
  char out[kLDateTimeTextSize];
  auto start = std::chrono::steady_clock::now();
  for (long t : times) {
    form(t, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Ratio(benchmark::State& state) {
  const Form& form = kForms[state.range(0)];
  const std::vector<long>& times = Times();
  std::mt19937 rng(7);
  std::vector<double> ratios;
  for (auto _ : state) {
    ratios.clear();
    for (int r = 0; r < kRepetitions; ++r) {
      double library, reference;
      if (rng() & 1) {
        library = TimeSide(form.library, times);
        reference = TimeSide(form.reference, times);
      } else {
        reference = TimeSide(form.reference, times);
        library = TimeSide(form.library, times);
      }
      ratios.push_back(library / reference);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_max"] = ratios.back();
}
BENCHMARK(BM_Ratio)->ArgName("form")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Side(benchmark::State& state) {
  const Form& form = kForms[state.range(0)];
  auto side = state.range(1) == 0 ? form.library : form.reference;
  const std::vector<long>& times = Times();
  char out[kLDateTimeTextSize];
  size_t i = 0;
  for (auto _ : state) {
    side(times[i++ % times.size()], out);
    benchmark::DoNotOptimize(out);
  }
}
// form: 0 "YYYY-MM-DD HH:MM:SS" local, 1 "YYYY-MM-DD" UTC, 2 "HH:MM" local;
// side: 0 the library, 1 strftime.
BENCHMARK(BM_Side)->ArgNames({"form", "side"})->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
