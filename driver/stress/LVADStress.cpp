// pelkin_driver_stress: the driver's I/O thread at a short period against a recorder process,
// first live and then frozen (SIGSTOP), with the time each cycle spends in GetZeroTimeStamp
// plus DoIOOperation, the driver's memory, and an exact account of every buffer.
//
// Each buffer carries its sequence number and send time in its first 16 bytes, so that the
// recorder can tell when audio sent after its resumption reaches it. Exit status: 0 when every
// goal held, 1 when one did not, 2 when the set-up failed, 64 for a bad command line.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADPluginXPCClient.h"
#include "driver/stress/LVADBareReader.h"
#include "driver/testing/LVADSilentHost.h"
#include "driver/testing/LVADTestPeerSet.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepUntil(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

// Minor page faults of the calling thread so far.
long ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Options {
  uint64_t nCycles = 100000;
  uint32_t nFrames = 32;
  uint32_t nRate = 48000;
  double fFreezeSeconds = 60.0;
  uint32_t nResumptions = 1;
  bool bRealtime = true;
};

// Percentiles of cycle durations gathered over several runs.
int64_t PercentileOf(std::vector<int64_t> durations, double fraction) {
  if (durations.empty()) return -1;
  std::sort(durations.begin(), durations.end());
  const auto at = static_cast<size_t>(fraction * static_cast<double>(durations.size()));
  return durations[std::min(at, durations.size() - 1)];
}
int64_t MaxOf(const std::vector<int64_t>& durations) {
  return durations.empty() ? -1 : *std::max_element(durations.begin(), durations.end());
}

// The I/O thread: one cycle per period on an absolute schedule, each cycle's work timed. Like
// an audio server's, it is one thread for all runs, so that what a warm-up leaves in its
// thread-local caches is there for the runs that follow.
class CycleRunner {
public:
  // Room for `maxCycles` durations is made (and touched) here, so that the memory figures of
  // a run do not include the runner's own.
  CycleRunner(int64_t periodNs, bool realtime, uint64_t maxCycles) : nPeriodNs(periodNs), bWantRealtime(realtime) {
    durations.resize(maxCycles);
    durations.clear();
    thread = std::thread([this] { Serve(); });
  }
  ~CycleRunner() {
    Post(nullptr);
    thread.join();
  }
  CycleRunner(const CycleRunner&) = delete;
  CycleRunner& operator=(const CycleRunner&) = delete;

  // Runs `cycles` cycles of `body` (given the cycle's sequence number) on the I/O thread.
  template <typename Body>
  void Run(uint64_t cycles, Body body) {
    durations.clear();
    durations.reserve(cycles);  // nothing new for runs within the room made at construction
    overruns = 0;
    Post([&] {
      const long faultsBefore = ThreadPageFaults();
      int64_t next = NowNs() + nPeriodNs;
      for (uint64_t i = 0; i < cycles; ++i) {
        SleepUntil(next);
        const int64_t start = NowNs();
        body(nSequence++);
        durations.push_back(NowNs() - start);
        next += nPeriodNs;
        if (NowNs() > next) ++overruns;
      }
      pageFaults = ThreadPageFaults() - faultsBefore;
    });
  }

  int64_t Percentile(double fraction) const { return PercentileOf(durations, fraction); }
  int64_t Max() const { return MaxOf(durations); }
  // The last run's durations, to gather runs that belong together.
  const std::vector<int64_t>& Durations() const { return durations; }

  static std::string Summary(const char* what, const std::vector<int64_t>& of, uint64_t late, long faults) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "  %s: %zu cycles, median %.2f us, p99 %.2f us, p99.9 %.2f us, max %.2f us; %" PRIu64
                  " late wake-ups, %ld page faults\n",
                  what, of.size(), static_cast<double>(PercentileOf(of, 0.5)) / 1000.0,
                  static_cast<double>(PercentileOf(of, 0.99)) / 1000.0,
                  static_cast<double>(PercentileOf(of, 0.999)) / 1000.0, static_cast<double>(MaxOf(of)) / 1000.0, late,
                  faults);
    return line;
  }
  std::string Summary(const char* what) const { return Summary(what, durations, overruns, pageFaults); }
  void Print(const char* what) const { std::fputs(Summary(what).c_str(), stdout); }

  int64_t PeriodNs() const { return nPeriodNs; }

  uint64_t overruns = 0;
  long pageFaults = 0;  // of the I/O thread during the run: first touches and copy-on-write
  bool bRealtime = false;
  int64_t nSequence = 0;

private:
  // Hands `job` to the I/O thread and waits until it has run; an empty job ends the thread.
  void Post(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mtx);
    pJob = &job;
    bHasJob = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !bHasJob; });
  }

  void Serve() {
    if (bWantRealtime) {
      sched_param param{};
      param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
      bRealtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    for (;;) {
      std::unique_lock<std::mutex> lock(mtx);
      cv.wait(lock, [this] { return bHasJob; });
      std::function<void()>& job = *pJob;
      const bool last = !job;
      lock.unlock();
      if (job) job();
      lock.lock();
      bHasJob = false;
      cv.notify_all();
      if (last) return;
    }
  }

  int64_t nPeriodNs;
  bool bWantRealtime;
  std::vector<int64_t> durations;
  std::mutex mtx;
  std::condition_variable cv;
  std::function<void()>* pJob = nullptr;
  bool bHasJob = false;
  std::thread thread;
};

// The driver's cycle: the buffer carries its sequence number and send time, then the zero time
// stamp and the write-mix operation, as the audio server calls them.
class DriverCycle {
public:
  DriverCycle(AudioServerPlugInDriverRef driverRef, uint32_t frames, size_t maxStamps)
      : driver(driverRef), nFrames(frames), mix(frames * 2, 0.0f) {
    stamps.reserve(maxStamps);
  }

  void operator()(int64_t seq) {
    const int64_t stamp = NowNs();
    std::memcpy(mix.data(), &seq, 8);
    std::memcpy(mix.data() + 2, &stamp, 8);
    Float64 sampleTime = 0;
    UInt64 hostTime = 0;
    UInt64 seed = 0;
    (*driver)->GetZeroTimeStamp(driver, 3, 1, &sampleTime, &hostTime, &seed);
    (*driver)->DoIOOperation(driver, 3, 8, 1, kAudioServerPlugInIOOperationWriteMix, nFrames, nullptr, mix.data(),
                             nullptr);
    ++nCycles;
    if (bStamping && stamps.size() < stamps.capacity()) stamps.push_back(stamp);
  }

  // The send times of the cycles from now on (within the room made at construction).
  void StartStamping() {
    stamps.clear();
    bStamping = true;
  }
  // When the first buffer sent after `at` was sent, or -1.
  int64_t FirstSentAfter(int64_t at) {
    bStamping = false;
    for (int64_t stamp : stamps) {
      if (stamp > at) return stamp;
    }
    return -1;
  }

  uint64_t nCycles = 0;  // write-mix cycles run, for the account of every buffer

private:
  AudioServerPlugInDriverRef driver;
  uint32_t nFrames;
  std::vector<Float32> mix;
  std::vector<int64_t> stamps;
  bool bStamping = false;
};

class BareSender {
public:
  explicit BareSender(uint32_t frames) : payload(frames * 8, 1) {
    fd = LVADStartBareReader(&drain);
    if (fd < 0) return;
    io = {payload.data(), payload.size()};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
  }
  ~BareSender() {
    if (fd < 0) return;
    close(fd);
    int status = 0;
    waitpid(drain, &status, 0);
  }
  BareSender(const BareSender&) = delete;
  BareSender& operator=(const BareSender&) = delete;

  bool Ready() const { return fd >= 0; }
  void operator()(int64_t) { sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL); }

private:
  std::vector<char> payload;
  int fd = -1;
  pid_t drain = -1;
  iovec io{};
  msghdr message{};
};

struct RecorderStats {
  uint64_t nAudio = 0;
  int64_t nLastSeq = -1;
  // When the recorder received its first buffer after a stall, and its first buffer sent after
  // its SIGCONT handler ran, and when that handler ran (CLOCK_MONOTONIC, -1 for never).
  int64_t nFirstAfterStall = -1;
  int64_t nFreshAfterStall = -1;
  int64_t nResumedAt = -1;
  bool ok = false;
};

RecorderStats QueryRecorder(pelkin::process::ChildProcess& recorder) {
  RecorderStats stats;
  if (!recorder.WriteLine("stats")) return stats;
  const std::string line = recorder.NextLineStartingWith("stats");
  unsigned long long audio = 0;
  unsigned long long bytes = 0;
  unsigned long long volumes = 0;
  long long last = 0;
  long long first = 0;
  long long fresh = 0;
  long long resumedAt = 0;
  stats.ok = std::sscanf(line.c_str(), "stats %llu %llu %llu %lld %lld %lld %lld", &audio, &bytes, &volumes, &last,
                         &first, &fresh, &resumedAt) == 7;
  stats.nResumedAt = resumedAt;
  stats.nAudio = audio;
  stats.nLastSeq = last;
  stats.nFirstAfterStall = first;
  stats.nFreshAfterStall = fresh;
  return stats;
}

// Waits until the transport holds nothing more for the recorder (or the deadline).
void WaitForDrain(int64_t deadlineNs) {
  const int64_t until = NowNs() + deadlineNs;
  while (LVADPluginXPCClient::GetInstance()->GetAudioSendCounts().nQueuedBytes != 0 && NowNs() < until) {
    usleep(1000);
  }
}

bool gAllHeld = true;
void Goal(bool held, const char* what) {
  std::printf("  %-4s %s\n", held ? "ok" : "FAIL", what);
  gAllHeld = gAllHeld && held;
}

double Us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Received plus dropped by the transport must equal handed on, and handed on plus not sent
// plus dropped for the backlog the cycles run.
bool AccountExactly(pelkin::process::ChildProcess& recorder, uint64_t cycles) {
  WaitForDrain(30'000'000'000LL);
  usleep(200000);  // the recorder's queue delivers what the socket still holds
  const LVADAudioSendCounts counts = LVADPluginXPCClient::GetInstance()->GetAudioSendCounts();
  const RecorderStats stats = QueryRecorder(recorder);
  std::printf("  cycles %" PRIu64 ": handed on %" PRIu64 ", not sent %" PRIu64 ", dropped for the backlog %" PRIu64
              ", dropped by the transport %" PRIu64 ", received %" PRIu64 "\n",
              cycles, counts.nHandedOn, counts.nNotSent, counts.nDroppedBacklogged, counts.nDroppedByTransport,
              stats.nAudio);
  return stats.ok && counts.nHandedOn + counts.nNotSent + counts.nDroppedBacklogged == cycles &&
         stats.nAudio + counts.nDroppedByTransport == counts.nHandedOn;
}

}  // namespace

int Run(const Options& options);

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "Runs the driver's I/O thread at a short period against a live and then a frozen recorder, "
      "and reports the time per cycle, the memory and the account of every buffer.",
      "pelkin_driver_stress"};
  app.add_option("--cycles", options.nCycles, "Cycles of the live run (default 100000)")->check(CLI::PositiveNumber);
  app.add_option("--frames", options.nFrames, "Frames per cycle (default 32)")->check(CLI::Range(1u, 4096u));
  app.add_option("--rate", options.nRate, "Sample rate, 44100 or 48000 (default 48000)")
      ->check(CLI::IsMember({44100u, 48000u}));
  app.add_option("--freeze-seconds", options.fFreezeSeconds,
                 "How long the recorder stays stopped; 0 skips the frozen run (default 60)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--resumptions", options.nResumptions,
                 "How many times the recorder is stopped and continued (default 1)")
      ->check(CLI::Range(1u, 1000u));
  app.add_flag("!--no-realtime", options.bRealtime, "Do not ask for SCHED_FIFO for the I/O thread");
  CLI11_PARSE(app, argc, argv);
  const int status = Run(options);
  std::fflush(stdout);
  // The transport's threads end with the process; the peers were stopped by Run.
  std::_Exit(status);
}

int Run(const Options& options) {
  const auto period = static_cast<int64_t>(1e9 * options.nFrames / options.nRate);
  BareSender bare(options.nFrames);
  if (!bare.Ready()) {
    std::fprintf(stderr, "pelkin_driver_stress: no socket pair or drain for the bare sendmsg()\n");
    return 2;
  }
  LVADTestPeerSet peers;
  if (!peers.StartHelper()) {
    std::fprintf(stderr, "pelkin_driver_stress: the helper (%s) did not start\n", LVADTestPeerSet::HelperKind());
    return 2;
  }
  pelkin::process::ChildProcess* recorder = peers.StartRecorder({"--stamped"});
  if (recorder == nullptr) {
    std::fprintf(stderr, "pelkin_driver_stress: the recorder did not register\n");
    return 2;
  }
  auto driver =
      static_cast<AudioServerPlugInDriverRef>(LVirtualAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID));
  void* queried = nullptr;
  (*driver)->QueryInterface(driver, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &queried);
  if ((*driver)->Initialize(driver, &LVADSilentHost()) != 0 ||
      (*driver)->PerformDeviceConfigurationChange(driver, 3, options.nRate, nullptr) != 0) {
    return 2;
  }
  for (int i = 0; i < 5000 && !LVADPluginXPCClient::GetInstance()->IsAppConnected(); ++i) usleep(1000);
  if (!LVADPluginXPCClient::GetInstance()->IsAppConnected() || (*driver)->StartIO(driver, 3, 1) != 0) {
    std::fprintf(stderr, "pelkin_driver_stress: the driver did not link to the recorder\n");
    return 2;
  }

  // The live run and its baseline alternate in blocks, in a random order within each pair of
  // blocks, the same number of cycles each, on the same I/O thread.
  constexpr uint64_t kBlocks = 10;
  const uint64_t blockCycles = std::max<uint64_t>(1, options.nCycles / kBlocks);
  const auto frozenCycles = static_cast<uint64_t>(options.fFreezeSeconds * 1e9 / static_cast<double>(period));
  const auto resumedCycles = static_cast<uint64_t>(2e9 / static_cast<double>(period));
  CycleRunner io(period, options.bRealtime, std::max({blockCycles, frozenCycles, resumedCycles}));
  DriverCycle cycle(driver, options.nFrames, resumedCycles);
  auto bareCycle = [&bare](int64_t seq) { bare(seq); };
  std::vector<int64_t> live;
  std::vector<int64_t> floor;
  live.reserve(blockCycles * kBlocks);
  floor.reserve(blockCycles * kBlocks);
  std::printf("helper: %s; period %u frames at %u Hz = %.1f us\n", LVADTestPeerSet::HelperKind(), options.nFrames,
              options.nRate, Us(period));

  // Warm-up: the transport's pools and the page tables settle.
  io.Run(2000, std::ref(cycle));
  io.Run(2000, bareCycle);
  const long residentBefore = ResidentKiB();

  uint64_t liveLate = 0, floorLate = 0;
  long liveFaults = 0, floorFaults = 0;
  uint32_t random = static_cast<uint32_t>(NowNs());
  for (uint64_t block = 0; block < kBlocks; ++block) {
    random = random * 1664525u + 1013904223u;
    for (int half = 0; half < 2; ++half) {
      const bool driverTurn = (half == 0) == ((random & 0x10000u) != 0);
      if (driverTurn) {
        io.Run(blockCycles, std::ref(cycle));
        live.insert(live.end(), io.Durations().begin(), io.Durations().end());
        liveLate += io.overruns;
        liveFaults += io.pageFaults;
      } else {
        io.Run(blockCycles, bareCycle);
        floor.insert(floor.end(), io.Durations().begin(), io.Durations().end());
        floorLate += io.overruns;
        floorFaults += io.pageFaults;
      }
    }
  }
  std::printf("live recorder, %zu cycles in %" PRIu64 " blocks alternated with the bare sendmsg() (SCHED_FIFO %s):\n",
              live.size(), kBlocks, io.bRealtime ? "yes" : "no");
  std::fputs(CycleRunner::Summary("GetZeroTimeStamp + DoIOOperation", live, liveLate, liveFaults).c_str(), stdout);
  std::fputs(CycleRunner::Summary("bare sendmsg, for comparison", floor, floorLate, floorFaults).c_str(), stdout);
  io.Run(std::min<uint64_t>(blockCycles, 20000), [](int64_t) {});
  io.Print("empty cycle, for comparison");
  const int64_t liveP999 = PercentileOf(live, 0.999);
  const int64_t liveMax = MaxOf(live);
  const double p999Ratio =
      static_cast<double>(liveP999) / static_cast<double>(std::max<int64_t>(1, PercentileOf(floor, 0.999)));
  const double maxRatio = static_cast<double>(liveMax) / static_cast<double>(std::max<int64_t>(1, MaxOf(floor)));
  std::printf("  against the bare sendmsg(): p99.9 %.2fx, max %.2fx\n", p999Ratio, maxRatio);
  Goal(liveP999 < period / 20, "p99.9 under 5% of the period");
  Goal(p999Ratio <= 1.1, "p99.9 at most 1.1 times the bare sendmsg()'s");
  Goal(maxRatio <= 1.5, "max at most 1.5 times the bare sendmsg()'s");
  Goal(AccountExactly(*recorder, cycle.nCycles), "every buffer received or counted as dropped");

  if (options.fFreezeSeconds > 0) {
    std::atomic<bool> sampling{true};
    std::atomic<long> residentMax{ResidentKiB()};
    std::thread sampler([&] {
      while (sampling.load()) {
        residentMax.store(std::max(residentMax.load(), ResidentKiB()));
        usleep(50000);
      }
    });
    int64_t frozenMax = 0;
    uint32_t firstInPeriod = 0, freshInPeriod = 0;
    for (uint32_t run = 0; run < options.nResumptions; ++run) {
      const LVADAudioSendCounts before = LVADPluginXPCClient::GetInstance()->GetAudioSendCounts();
      recorder->Signal(SIGSTOP);
      io.Run(frozenCycles, std::ref(cycle));
      const LVADAudioSendCounts frozen = LVADPluginXPCClient::GetInstance()->GetAudioSendCounts();
      std::printf("recorder stopped for %.0f s, %" PRIu64 " cycles (resumption %u of %u):\n", options.fFreezeSeconds,
                  frozenCycles, run + 1, options.nResumptions);
      io.Print("GetZeroTimeStamp + DoIOOperation");
      frozenMax = std::max(frozenMax, io.Max());
      const int64_t continuedAt = NowNs();
      recorder->Signal(SIGCONT);
      // Audio goes on after the resumption, as it would.
      cycle.StartStamping();
      io.Run(resumedCycles, std::ref(cycle));
      const RecorderStats resumed = QueryRecorder(*recorder);
      std::printf("  dropped while stopped: %" PRIu64 " for the backlog, %" PRIu64 " by the transport; %" PRIu64
                  " bytes queued at the end\n",
                  frozen.nDroppedBacklogged - before.nDroppedBacklogged,
                  frozen.nDroppedByTransport - before.nDroppedByTransport, frozen.nQueuedBytes);
      // Measured from the moment the signal was sent: the recorder's own wake-up counts.
      const bool resumedOk = resumed.ok && resumed.nFirstAfterStall >= 0 && resumed.nFreshAfterStall >= 0;
      const int64_t firstAfter = resumed.nFirstAfterStall - continuedAt;
      const int64_t freshAfter = resumed.nFreshAfterStall - continuedAt;
      // The newest audio: the first buffer sent after the recorder's handler ran, from its send.
      const int64_t freshSentAt = cycle.FirstSentAfter(resumed.nResumedAt);
      const int64_t freshLatency = freshSentAt >= 0 ? resumed.nFreshAfterStall - freshSentAt : -1;
      std::printf(
          "  after SIGCONT: first buffer after %.1f us, first buffer sent after SIGCONT after %.1f us, "
          "%.1f us (%.2f periods) after it was sent; the recorder's signal handler ran after %.1f us\n",
          Us(firstAfter), Us(freshAfter), Us(freshLatency),
          static_cast<double>(freshLatency) / static_cast<double>(period), Us(resumed.nResumedAt - continuedAt));
      firstInPeriod += resumedOk && firstAfter < period ? 1 : 0;
      freshInPeriod += resumedOk && freshSentAt >= 0 && freshLatency >= 0 && freshLatency < period ? 1 : 0;
      Goal(AccountExactly(*recorder, cycle.nCycles), "every buffer received or counted as dropped");
    }
    sampling = false;
    sampler.join();
    std::printf("  resident memory %ld KiB before, at most %ld KiB while stopped (+%.2f MiB)\n", residentBefore,
                residentMax.load(), static_cast<double>(residentMax.load() - residentBefore) / 1024.0);
    std::printf(
        "  within one period: the first buffer after SIGCONT in %u of %u resumptions, the first buffer "
        "sent after it (from its send) in %u; frozen max %.2f us, live max %.2f us\n",
        firstInPeriod, options.nResumptions, freshInPeriod, Us(frozenMax), Us(liveMax));
    Goal(frozenMax < 100000, "max under 100 us while the recorder is stopped");
    Goal(frozenMax <= liveMax, "max while the recorder is stopped no higher than the live max");
    Goal(residentMax.load() - residentBefore < 4 * 1024, "memory bounded (under 4 MiB of growth)");
    Goal(firstInPeriod * 10 >= options.nResumptions * 9,
         "audio reaches the recorder within one period of its resumption, in at least 9 of 10");
    Goal(freshInPeriod * 10 >= options.nResumptions * 9,
         "the newest audio reaches it within one period of its send, in at least 9 of 10");
  }
  (*driver)->StopIO(driver, 3, 1);
  std::printf("%s\n", gAllHeld ? "all goals held" : "some goals did not hold");
  return gAllHeld ? 0 : 1;
}
