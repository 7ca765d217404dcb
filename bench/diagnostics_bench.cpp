// What the diagnostics cost the audio server when it loads the driver: the bundle as built
// (with its start objects: the exception handler with its thread, the run lock, the debug
// thread table) beside the same bundle linked without them, each loaded and initialised in a
// fresh process by bench_diagnostics_loader, which times that from inside.
//
// One iteration is one pair of loads, one of each variant, in alternating order, so that both
// see the same machine; the manual time is the load with the diagnostics. The counters give
// both medians and the per-pair ratio with/without (min, median, max); a summary line with the
// ratio goes to standard error.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kPairs = 200;
constexpr int kWarmUpPairs = 5;

const char* const kLoader = PELKIN_BENCH_LOADER;
const char* const kWithDiagnostics = PELKIN_BENCH_BUNDLE_WITH;
const char* const kWithoutDiagnostics = PELKIN_BENCH_BUNDLE_WITHOUT;

// The loader's own measurement in nanoseconds, or -1 (with the reason on standard error).
double LoadOnce(const char* bundle) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* const args[] = {const_cast<char*>(kLoader), const_cast<char*>(bundle), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, kLoader, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    std::fprintf(stderr, "cannot start %s: %d\n", kLoader, spawned);
    return -1;
  }
  std::string text;
  char buffer[64];
  for (;;) {
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    std::fprintf(stderr, "loading %s failed: status %#x\n", bundle, static_cast<unsigned>(status));
    return -1;
  }
  return std::strtod(text.c_str(), nullptr);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The driver's link tries the helper's service during Initialize; with no service folder of
// its own it would meet whatever helper runs on this machine.
class ServiceFolder {
public:
  ServiceFolder() {
    char pattern[] = "/tmp/pelkin_bench_diagnostics_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
    if (!path.empty()) setenv("PELKIN_XPC_SERVICE_DIR", path.c_str(), 1);
  }
  ~ServiceFolder() {
    if (!path.empty()) rmdir(path.c_str());
  }
  ServiceFolder(const ServiceFolder&) = delete;
  ServiceFolder& operator=(const ServiceFolder&) = delete;

private:
  std::string path;
};

void BM_LoadAndInitialiseDriver(benchmark::State& state) {
  ServiceFolder folder;
  for (int i = 0; i < kWarmUpPairs; ++i) {
    if (LoadOnce(kWithDiagnostics) < 0 || LoadOnce(kWithoutDiagnostics) < 0) {
      state.SkipWithError("a variant of the driver did not load");
      return;
    }
  }
  std::vector<double> with, without, ratios;
  bool withFirst = false;
  for (auto _ : state) {
    withFirst = !withFirst;
    double a = LoadOnce(withFirst ? kWithDiagnostics : kWithoutDiagnostics);
    double b = LoadOnce(withFirst ? kWithoutDiagnostics : kWithDiagnostics);
    if (a <= 0 || b <= 0) {
      state.SkipWithError("a variant of the driver did not load");
      return;
    }
    const double withNs = withFirst ? a : b;
    const double withoutNs = withFirst ? b : a;
    with.push_back(withNs);
    without.push_back(withoutNs);
    ratios.push_back(withNs / withoutNs);
    state.SetIterationTime(withNs * 1e-9);
  }
  const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
  const double withMedian = Median(with), withoutMedian = Median(without), ratioMedian = Median(ratios);
  state.counters["with_median_us"] = withMedian / 1000;
  state.counters["without_median_us"] = withoutMedian / 1000;
  state.counters["ratio_min"] = *lowest;
  state.counters["ratio_median"] = ratioMedian;
  state.counters["ratio_max"] = *highest;
  std::fprintf(stderr,
               "load and initialise, %zu alternated pairs: without diagnostics median %.1f us, with %.1f us; "
               "ratio with/without per pair min %.3f median %.3f max %.3f; ratio of medians %.3f (goal <= 1.1)\n",
               ratios.size(), withoutMedian / 1000, withMedian / 1000, *lowest, ratioMedian, *highest,
               withMedian / withoutMedian);
}
BENCHMARK(BM_LoadAndInitialiseDriver)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
