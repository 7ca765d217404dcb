// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true so that each
// measurement and its baseline alternate within one run; bench/files_ratios.py turns the JSON
// output into min/median/max ratios of each pair.
//
// The files live in BENCH_FILES_DIR (default: the temporary folder), made once per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/core/LFile.h"
#include "lib/core/LFileText.h"
#include "lib/core/LReadFileBuffered.h"
#include "lib/settings/LProfile.h"

extern char** environ;

namespace {

constexpr uint64_t kCopyBytes = uint64_t(1) << 30;
constexpr uint64_t kTextBytes = 100ull * 1000 * 1000;
constexpr uint64_t kLinesBytes = 20ull * 1000 * 1000;
constexpr int kProfileKeys = 200;

std::string Folder() {
  const char* dir = std::getenv("BENCH_FILES_DIR");
  std::string base = dir != nullptr ? dir : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string folder = base + "/pelkin-bench-files-" + std::to_string(getpid());
  mkdir(folder.c_str(), 0700);
  return folder;
}

const std::string& Dir() {
  static std::string dir = Folder();
  return dir;
}

// A file of the size, made once (pseudo-random bytes, so that no layer can compress them).
std::string MakeFile(const char* name, uint64_t size, bool lines) {
  std::string path = Dir() + "/" + name;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size) return path;
  FILE* file = std::fopen(path.c_str(), "w");
  std::vector<char> block(1 << 20);
  uint64_t seed = 88172645463325252ull;
  for (uint64_t written = 0; written < size;) {
    for (size_t i = 0; i < block.size(); ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      block[i] = lines ? ((seed % 41 == 0) ? '\n' : char('a' + seed % 26)) : char(seed);
    }
    size_t n = size - written < block.size() ? size_t(size - written) : block.size();
    std::fwrite(block.data(), 1, n, file);
    written += n;
  }
  std::fclose(file);
  return path;
}

void Remove(const std::string& path) { unlink(path.c_str()); }

bool RunCp(const std::string& from, const std::string& to) {
  const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Copy1GiB_LFileCopyFile(benchmark::State& state) {
  std::string source = MakeFile("copy-source", kCopyBytes, false);
  std::string destination = Dir() + "/copy-lfile";
  for (auto _ : state) {
    if (!LFile::CopyFile(source.c_str(), destination.c_str())) state.SkipWithError("copy failed");
    state.PauseTiming();
    Remove(destination);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_Copy1GiB_LFileCopyFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// cp, and then the sync that our copy does before it renames the copy into place: the same
// durability for both.
void BM_Copy1GiB_CpThenFsync(benchmark::State& state) {
  std::string source = MakeFile("copy-source", kCopyBytes, false);
  std::string destination = Dir() + "/copy-cp";
  for (auto _ : state) {
    if (!RunCp(source, destination)) state.SkipWithError("cp failed");
    int fd = open(destination.c_str(), O_RDONLY);
    fsync(fd);
    close(fd);
    state.PauseTiming();
    Remove(destination);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_Copy1GiB_CpThenFsync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Copy1GiB_Cp(benchmark::State& state) {
  std::string source = MakeFile("copy-source", kCopyBytes, false);
  std::string destination = Dir() + "/copy-cp-plain";
  for (auto _ : state) {
    if (!RunCp(source, destination)) state.SkipWithError("cp failed");
    state.PauseTiming();
    Remove(destination);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_Copy1GiB_Cp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Load100MB_LLoadText(benchmark::State& state) {
  std::string path = MakeFile("text", kTextBytes, true);
  for (auto _ : state) {
    LStringLongTemplate<char> text;
    if (!LLoadText(path.c_str(), text)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(text.GetBuffer());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTextBytes));
}
BENCHMARK(BM_Load100MB_LLoadText)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Load100MB_ReadLoop(benchmark::State& state) {
  std::string path = MakeFile("text", kTextBytes, true);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    char* buffer = new char[size_t(st.st_size) + 1];
    size_t done = 0;
    while (done < size_t(st.st_size)) {
      ssize_t n = read(fd, buffer + done, size_t(st.st_size) - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    buffer[done] = 0;
    close(fd);
    benchmark::DoNotOptimize(buffer);
    delete[] buffer;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTextBytes));
}
BENCHMARK(BM_Load100MB_ReadLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Lines20MB_ReadFileBuffered(benchmark::State& state) {
  std::string path = MakeFile("lines", kLinesBytes, true);
  char line[552];
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    LReadFileBuffered reader(fd);
    size_t count = 0;
    while (reader.ReadLine(line, sizeof line)) ++count;
    close(fd);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kLinesBytes));
}
BENCHMARK(BM_Lines20MB_ReadFileBuffered)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Lines20MB_Getline(benchmark::State& state) {
  std::string path = MakeFile("lines", kLinesBytes, true);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "re");
    char* line = nullptr;
    size_t capacity = 0;
    size_t count = 0;
    while (getline(&line, &capacity, file) >= 0) ++count;
    std::free(line);
    std::fclose(file);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kLinesBytes));
}
BENCHMARK(BM_Lines20MB_Getline)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string ProfilePath() {
  static std::string path = [] {
    std::string p = Dir() + "/bench.ini";
    for (int i = 0; i < kProfileKeys; ++i) {
      LProfileSetString(p.c_str(), "Section", ("key" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    }
    return p;
  }();
  return path;
}

void BM_ProfileGet_Cached(benchmark::State& state) {
  std::string path = ProfilePath();
  char out[260];
  int i = 0;
  for (auto _ : state) {
    LProfileGetString(path.c_str(), "Section", "key150", "", out);
    benchmark::DoNotOptimize(out);
    ++i;
  }
}
BENCHMARK(BM_ProfileGet_Cached);

void BM_ProfileGet_StdMap(benchmark::State& state) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  for (int i = 0; i < kProfileKeys; ++i) sections["Section"]["key" + std::to_string(i)] = std::to_string(i);
  char out[260];
  for (auto _ : state) {
    // The same work at the interface: texts in, a copy of the value out.
    auto s = sections.find("Section");
    auto k = s->second.find("key150");
    std::snprintf(out, sizeof out, "%s", k != s->second.end() ? k->second.c_str() : "");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ProfileGet_StdMap);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string command = "rm -rf '" + Dir() + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
