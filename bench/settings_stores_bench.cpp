// A setting written to a 1,000-key XML settings store against the floor any safe store pays:
// the same bytes written to a temporary file beside it, synced, renamed over it, the folder
// synced. Each iteration runs one of each in an order drawn at random, so that both see the
// same machine; the per-pair ratio store/floor is reported as min, median and max (goal: a
// median of at most 2). The user-settings store (a preferences file of 1,000 keys) is measured
// the same way, for information.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/LFile.h"
#include "lib/settings/LSettings.h"

namespace {

constexpr int kKeys = 1000;

std::string MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-settings-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string ReadWhole(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// The floor: temporary file, write, fsync, rename, folder fsync.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok && rename(temporary.c_str(), path.c_str()) == 0;
  std::string folder = path.substr(0, path.find_last_of('/'));
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return ok;
}

template <typename Call>
double Seconds(Call&& call) {
  auto start = std::chrono::steady_clock::now();
  bool ok = call();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? s : -1;
}

// Runs store and floor once each per iteration and reports the ratios.
template <typename Store, typename Floor>
void RunPaired(benchmark::State& state, const char* what, Store&& store, Floor&& floor) {
  std::vector<double> ratios;
  std::mt19937 order(20261219);
  for (auto _ : state) {
    bool storeFirst = (order() & 1) != 0;
    double a = storeFirst ? Seconds(store) : Seconds(floor);
    double b = storeFirst ? Seconds(floor) : Seconds(store);
    double storeTime = storeFirst ? a : b, floorTime = storeFirst ? b : a;
    if (storeTime < 0 || floorTime < 0) {
      state.SkipWithError("a write failed");
      return;
    }
    state.SetIterationTime(storeTime);
    ratios.push_back(storeTime / floorTime);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = median;
  state.counters["ratio_max"] = ratios.back();
  fprintf(stderr, "%s: store/floor ratio min %.2f median %.2f max %.2f over %zu pairs\n", what, ratios.front(), median,
          ratios.back(), ratios.size());
}

void BM_XMLStoreWriteVsReplace(benchmark::State& state) {
  std::string folder = MakeFolder();
  std::string store = folder + "/store.xml";
  std::string floorPath = folder + "/floor.xml";
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "key" + std::to_string(i);
    LXMLSettingSetString(store.c_str(), i % 2 != 0 ? "Odd" : "Even", key.c_str(), "a value of some length");
  }
  std::string bytes = ReadWhole(store);
  int n = 0;
  RunPaired(
      state, "XML store, 1,000 keys",
      [&] {
        std::string value = "a value of some lengt" + std::to_string(n++ % 10);
        return LXMLSettingSetString(store.c_str(), "Odd", "key501", value.c_str());
      },
      [&] { return ReplaceFile(floorPath, bytes); });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_XMLStoreWriteVsReplace)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_UserSettingWriteVsReplace(benchmark::State& state) {
  std::string folder = MakeFolder();
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  LSettingSetPreferencesDomain("org.example.bench-settings");
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "key" + std::to_string(i);
    LUserSettingSetString("Section", key.c_str(), "a value of some length");
  }
  std::string bytes = ReadWhole(folder + "/org.example.bench-settings.plist");
  std::string floorPath = folder + "/floor.plist";
  int n = 0;
  RunPaired(
      state, "user settings, 1,000 keys",
      [&] {
        std::string value = "a value of some lengt" + std::to_string(n++ % 10);
        return LUserSettingSetString("Section", "key501", value.c_str());
      },
      [&] { return ReplaceFile(floorPath, bytes); });
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_UserSettingWriteVsReplace)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
