// File operations and profile files, each beside the plain tool or library call doing the same
// work, alternated call by call in one loop in random order (see paired_ratio.h); each
// benchmark prints the min/median/max of its per-pair ratio beside the goal.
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

#include "bench/paired_ratio.h"
#include "lib/core/LFile.h"
#include "lib/core/LFileText.h"
#include "lib/core/LReadFileBuffered.h"
#include "lib/settings/LProfile.h"

extern char** environ;

namespace {

// The copy size is binary, 1 << 30 = 1,073,741,824 bytes, while the text sizes below are decimal,
// so 100ull * 1000 * 1000 is the "100 MB" of the report labels.
constexpr uint64_t kCopyBytes = uint64_t(1) << 30;
constexpr uint64_t kTextBytes = 100ull * 1000 * 1000;
constexpr uint64_t kLinesBytes = 20ull * 1000 * 1000;
constexpr int kProfileKeys = 200;

// BENCH_FILES_DIR wins over TMPDIR, and /tmp is the last resort. The process id in the name keeps
// two runs at the same time out of each other's files.
std::string Folder() {
  const char* dir = std::getenv("BENCH_FILES_DIR");
  std::string base = dir != nullptr ? dir : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string folder = base + "/pelkin-bench-files-" + std::to_string(getpid());
  mkdir(folder.c_str(), 0700);
  return folder;
}

// The static calls Folder() once, on first use. Later calls return the same path, which main()
// relies on to delete what the benchmarks wrote.
const std::string& Dir() {
  static std::string dir = Folder();
  return dir;
}

// A file of the size, made once (pseudo-random bytes, so that no layer can compress them).
std::string MakeFile(const char* name, uint64_t size, bool lines) {
  std::string path = Dir() + "/" + name;
  struct stat st {};
  // A file of the right size is reused, so both copy benchmarks share one "copy-source". The
  // content is not compared: a name must keep to one size and one value of `lines`.
  if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size) return path;
  FILE* file = std::fopen(path.c_str(), "w");
  std::vector<char> block(1 << 20);
  // A fixed seed gives the same bytes in every run. It must not be zero, because the shifts and
  // xors below would then yield zero forever.
  uint64_t seed = 88172645463325252ull;
  for (uint64_t written = 0; written < size;) {
    for (size_t i = 0; i < block.size(); ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      // With `lines`, about one byte in 41 is a newline and the rest are lowercase letters, so a
      // line averages 41 bytes with its newline. Otherwise the low byte of the seed is taken,
      // whatever its value.
      block[i] = lines ? ((seed % 41 == 0) ? '\n' : char('a' + seed % 26)) : char(seed);
    }
    // The last block is cut to fit: 100,000,000 bytes are 95 full blocks of 1,048,576 and then
    // 385,280 bytes.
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
  // A cp that was killed by a signal counts as failed, just like one that exits with a nonzero
  // status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int kCopyPairs = 5;
constexpr int kLoadPairs = 30;
constexpr int kProfilePairs = 300;
constexpr int kProfileGetsPerCall = 1000;

// Gives LFile::CopyFile the same signature as RunCp and CpThenFsync, so that TimedCopy can take
// any of the three.
bool LFileCopy(const std::string& source, const std::string& destination) {
  return LFile::CopyFile(source.c_str(), destination.c_str());
}

// cp, and then the sync that our copy does before it renames the copy into place: the same
// durability for both.
bool CpThenFsync(const std::string& source, const std::string& destination) {
  if (!RunCp(source, destination)) return false;
  // cp has exited and closed its own descriptor by now. fsync flushes the file, not one
  // descriptor's writes, so a read-only one is enough.
  const int fd = open(destination.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// Each copy lands in a fresh destination, removed after the timed call.
template <typename Copy>
double TimedCopy(const std::string& source, const std::string& destination, Copy copy) {
  // Clears a leftover copy before the clock starts, so that the timed call creates a file instead
  // of overwriting one. The second removal, also untimed, means that the disk holds the source and
  // at most one copy.
  Remove(destination);
  const double seconds = paired::TimeCall([&] { return copy(source, destination); });
  Remove(destination);
  return seconds;
}

void BM_Copy1GiB_LFileCopyFileBesideCpThenFsync(benchmark::State& state) {
  const std::string source = MakeFile("copy-source", kCopyBytes, false);
  const std::string ours = Dir() + "/copy-lfile", theirs = Dir() + "/copy-cp";
  // The first callable is the measured side and the second the baseline, so a ratio above 1 means
  // that LFile::CopyFile took longer. One warm-up pair comes before the kCopyPairs timed ones.
  const paired::Times times = paired::Run(
      state, 1, [&] { return TimedCopy(source, ours, LFileCopy); },
      [&] { return TimedCopy(source, theirs, CpThenFsync); });
  paired::Report(state, times, "copy 1 GiB, LFile::CopyFile / cp then fsync", 1.1);
}
BENCHMARK(BM_Copy1GiB_LFileCopyFileBesideCpThenFsync)
    ->UseManualTime()
    ->Iterations(kCopyPairs)
    ->Unit(benchmark::kMillisecond);

// Here cp runs without the fsync, so the ratio also carries the cost of the sync that only our
// side does.
void BM_Copy1GiB_LFileCopyFileBesideCp(benchmark::State& state) {
  const std::string source = MakeFile("copy-source", kCopyBytes, false);
  const std::string ours = Dir() + "/copy-lfile", theirs = Dir() + "/copy-cp-plain";
  const paired::Times times = paired::Run(
      state, 1, [&] { return TimedCopy(source, ours, LFileCopy); }, [&] { return TimedCopy(source, theirs, RunCp); });
  paired::Report(state, times, "copy 1 GiB, LFile::CopyFile / cp", 1.1);
}
BENCHMARK(BM_Copy1GiB_LFileCopyFileBesideCp)->UseManualTime()->Iterations(kCopyPairs)->Unit(benchmark::kMillisecond);

bool LoadWithLLoadText(const std::string& path) {
  // The text is local, so its destruction falls inside the timed call, as delete[] does in
  // LoadWithReadLoop.
  LStringLongTemplate<char> text;
  const bool ok = LLoadText(path.c_str(), text);
  benchmark::DoNotOptimize(text.GetBuffer());
  return ok;
}

bool LoadWithReadLoop(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  fstat(fd, &st);
  // The extra byte holds the terminating zero. new char[] leaves the memory uninitialised, so no
  // time goes into clearing it first.
  char* buffer = new char[size_t(st.st_size) + 1];
  size_t done = 0;
  while (done < size_t(st.st_size)) {
    const ssize_t n = read(fd, buffer + done, size_t(st.st_size) - done);
    // read() may return less than was asked, hence the loop. An error or an early end of file
    // stops it with `done` short of the size, and the function then returns false.
    if (n <= 0) break;
    done += size_t(n);
  }
  buffer[done] = 0;
  close(fd);
  benchmark::DoNotOptimize(buffer);
  delete[] buffer;
  return done == size_t(st.st_size);
}

void BM_Load100MB_LLoadTextBesideReadLoop(benchmark::State& state) {
  const std::string path = MakeFile("text", kTextBytes, true);
  const paired::Times times = paired::Run(
      state, 2, [&] { return paired::TimeCall([&] { return LoadWithLLoadText(path); }); },
      [&] { return paired::TimeCall([&] { return LoadWithReadLoop(path); }); });
  paired::Report(state, times, "load a 100 MB text, LLoadText / read loop", 1.05);
}
BENCHMARK(BM_Load100MB_LLoadTextBesideReadLoop)->UseManualTime()->Iterations(kLoadPairs)->Unit(benchmark::kMillisecond);

bool LinesWithReadFileBuffered(const std::string& path) {
  char line[552];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  LReadFileBuffered reader(fd);
  size_t count = 0;
  while (reader.ReadLine(line, sizeof line)) ++count;
  close(fd);
  benchmark::DoNotOptimize(count);
  return count > 0;
}

bool LinesWithGetline(const std::string& path) {
  // The "e" opens the file close-on-exec, matching O_CLOEXEC on the other side.
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  // With a null pointer and zero capacity, getline allocates the buffer itself, then reuses and
  // grows it from line to line. One free after the loop is therefore enough.
  char* line = nullptr;
  size_t capacity = 0;
  size_t count = 0;
  while (getline(&line, &capacity, file) >= 0) ++count;
  std::free(line);
  std::fclose(file);
  benchmark::DoNotOptimize(count);
  return count > 0;
}

void BM_Lines20MB_ReadFileBufferedBesideGetline(benchmark::State& state) {
  const std::string path = MakeFile("lines", kLinesBytes, true);
  const paired::Times times = paired::Run(
      state, 2, [&] { return paired::TimeCall([&] { return LinesWithReadFileBuffered(path); }); },
      [&] { return paired::TimeCall([&] { return LinesWithGetline(path); }); });
  paired::Report(state, times, "read 20 MB by lines, LReadFileBuffered::ReadLine / getline", 1.5);
}
BENCHMARK(BM_Lines20MB_ReadFileBufferedBesideGetline)
    ->UseManualTime()
    ->Iterations(kLoadPairs)
    ->Unit(benchmark::kMillisecond);

std::string ProfilePath() {
  static std::string path = [] {
    std::string p = Dir() + "/bench.ini";
    for (int i = 0; i < kProfileKeys; ++i) {
      // The value of each key is its own number, so "key150" holds "150", the text that the
      // benchmark below checks for.
      LProfileSetString(p.c_str(), "Section", ("key" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    }
    return p;
  }();
  return path;
}

// A call is kProfileGetsPerCall reads of one key: single reads are too short to time alone.
void BM_ProfileGet_CachedBesideStdMap(benchmark::State& state) {
  // The first call writes the profile, and it happens here so that the writing stays outside the
  // timed calls.
  const std::string path = ProfilePath();
  std::map<std::string, std::map<std::string, std::string>> sections;
  // The map gets the same section, keys and values as the profile, so both sides search among 200
  // keys.
  for (int i = 0; i < kProfileKeys; ++i) sections["Section"]["key" + std::to_string(i)] = std::to_string(i);
  char out[260];
  const paired::Times times = paired::Run(
      state, 3,
      [&] {
        return paired::TimeCall([&] {
          for (int i = 0; i < kProfileGetsPerCall; ++i) {
            LProfileGetString(path.c_str(), "Section", "key150", "", out);
            benchmark::DoNotOptimize(out);
          }
          // Checked once after the loop, so the comparison is spread over 1000 reads and hardly
          // weighs on the time.
          return std::string(out) == "150";
        });
      },
      [&] {
        return paired::TimeCall([&] {
          for (int i = 0; i < kProfileGetsPerCall; ++i) {
            // The same work at the interface: texts in, a copy of the value out.
            auto s = sections.find("Section");
            // `s` is used unchecked because "Section" was filled above. Both lookups are repeated
            // on every pass, as the library call also gets section and key as texts each time.
            auto k = s->second.find("key150");
            std::snprintf(out, sizeof out, "%s", k != s->second.end() ? k->second.c_str() : "");
            benchmark::DoNotOptimize(out);
          }
          return true;
        });
      });
  paired::Report(state, times, "INI read from the cache / std::map lookup", 3.0);
}
BENCHMARK(BM_ProfileGet_CachedBesideStdMap)->UseManualTime()->Iterations(kProfilePairs)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN() because the folder has to be removed after the last
// benchmark. The exit status reports whether that removal worked.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string command = "rm -rf '" + Dir() + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
