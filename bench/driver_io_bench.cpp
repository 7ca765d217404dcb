// The driver's real-time path against a linked recorder process: one write-mix DoIOOperation
// of 512 frames (4096 bytes), beside a bare sendmsg() of 4096 bytes on a SOCK_SEQPACKET socket
// to a draining process, in the same run. For the record, also the XPC layer's own
// TrySendMessage on the same recorder connection.
//
// Each measured call alternates with a bare sendmsg() call by call (in a random order within
// each pair), each timed alone (manual time) and paced a little apart by an absolute-time sleep
// so that the recorder keeps up, as it does at a real I/O period. Per repetition the medians,
// the 99th percentiles and the ratio of the medians (goal for DoIOOperation: <= 1.05) are
// counters; the "_min", "_median" and "_max" rows give them over the repetitions. The allocation hook (malloc and friends, which
// operator new goes through) and the sendmsg hook count calls on the benchmark's thread and
// in the whole process while the timed calls run.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADPluginXPCClient.h"
#include "driver/stress/LVADBareReader.h"
#include "driver/testing/LVADSilentHost.h"
#include "driver/testing/LVADTestPeerSet.h"
#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// ---- Hooks ------------------------------------------------------------------------------------

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<uint64_t> gAllocs{0};
std::atomic<uint64_t> gFrees{0};
std::atomic<uint64_t> gSendmsgs{0};
thread_local uint64_t tAllocs = 0;
thread_local uint64_t tFrees = 0;

void CountAlloc() {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  ++tAllocs;
}

void CountFree(void* block) {
  if (block == nullptr) return;
  gFrees.fetch_add(1, std::memory_order_relaxed);
  ++tFrees;
}

using SendmsgFn = ssize_t (*)(int, const msghdr*, int);
SendmsgFn RealSendmsg() {
  static SendmsgFn real = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
  return real;
}

}  // namespace

#define LVAD_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

LVAD_BENCH_EXPORT void* malloc(size_t size) {
  CountAlloc();
  return __libc_malloc(size);
}
LVAD_BENCH_EXPORT void* calloc(size_t count, size_t size) {
  CountAlloc();
  return __libc_calloc(count, size);
}
LVAD_BENCH_EXPORT void* realloc(void* block, size_t size) {
  CountAlloc();
  return __libc_realloc(block, size);
}
LVAD_BENCH_EXPORT void* memalign(size_t alignment, size_t size) {
  CountAlloc();
  return __libc_memalign(alignment, size);
}
LVAD_BENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  CountAlloc();
  return __libc_memalign(alignment, size);
}
LVAD_BENCH_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  CountAlloc();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
LVAD_BENCH_EXPORT void free(void* block) {
  CountFree(block);
  __libc_free(block);
}
LVAD_BENCH_EXPORT ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  gSendmsgs.fetch_add(1, std::memory_order_relaxed);
  return RealSendmsg()(fd, message, flags);
}

namespace {

// ---- The linked driver ------------------------------------------------------------------------

// The peers live as an ordinary static, so that their processes are stopped at exit; the
// driver itself stays loaded to the end, as in an audio server.
LVADTestPeerSet& Peers() {
  static LVADTestPeerSet peers;
  return peers;
}

struct LinkedDriver {
  LVADTestPeerSet& peers = Peers();
  AudioServerPlugInDriverRef driver = nullptr;
  bool ready = false;

  LinkedDriver() {
    if (!peers.StartHelper() || peers.StartRecorder({}) == nullptr) return;
    driver = static_cast<AudioServerPlugInDriverRef>(LVirtualAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID));
    if ((*driver)->Initialize(driver, &LVADSilentHost()) != 0) return;
    for (int i = 0; i < 2000 && !LVADPluginXPCClient::GetInstance()->IsAppConnected(); ++i) usleep(1000);
    ready = LVADPluginXPCClient::GetInstance()->IsAppConnected() && (*driver)->StartIO(driver, 3, 1) == 0;
  }
};

LinkedDriver& Linked() {
  static LinkedDriver* linked = new LinkedDriver;
  return *linked;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepUntil(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

// Time between calls, outside the timed part: PELKIN_BENCH_PACE_NS, 1 ms by default. The
// recorder then sleeps between buffers and every send wakes it, as at a real I/O period (10.7 ms
// for 512 frames at 48 kHz); much shorter paces outrun the kernel's queue of 10 records per
// socket and measure the transport's own queue instead. Calls are paced by an absolute-time
// sleep, as an audio server's I/O thread is, never by spinning.
int64_t PaceNs() {
  static const int64_t pace = [] {
    const char* text = std::getenv("PELKIN_BENCH_PACE_NS");
    return text != nullptr ? std::atoll(text) : 1000000;
  }();
  return pace;
}
constexpr int kWarmUpCalls = 2000;  // once per process, for each kind of call
constexpr int kCallsPerRepetition = 2000;
constexpr int kRepetitions = 10;

// A SOCK_SEQPACKET pair whose far end a child reads and discards until the socket closes. It
// is made before the driver and its peers, so that the fork leaves no page of theirs
// copy-on-write for a timed call to fault in.
struct BarePair {
  int fd = -1;
  std::vector<char> payload = std::vector<char>(4096, 1);
  iovec io{};
  msghdr message{};

  BarePair() {
    pid_t reader = -1;
    fd = LVADStartBareReader(&reader);
    if (fd < 0) return;
    io = {payload.data(), payload.size()};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
  }
  void Send() { sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL); }
};

BarePair& Bare() {
  static BarePair* bare = new BarePair;  // the child ends with this process
  return *bare;
}

double MedianOf(std::vector<int64_t>& v, double fraction = 0.5) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(fraction * static_cast<double>(v.size())))]);
}

// Runs `measured` and the bare sendmsg() alternately, call by call, which of the two goes
// first in a pair chosen at random, each call timed alone and paced apart. Per repetition:
// both medians and 99th percentiles and the ratio of the medians; the hooks' counts per
// measured call, on the benchmark's thread and in the whole process.
template <typename Call>
void RunAlternated(benchmark::State& state, bool& warm, Call measured) {
  BarePair& bare = Bare();
  int64_t next = NowNs();
  auto paced = [&](auto call) {
    next += PaceNs();
    SleepUntil(next);
    const int64_t start = NowNs();
    call();
    return NowNs() - start;
  };
  if (!warm) {
    for (int i = 0; i < kWarmUpCalls; ++i) {
      paced(measured);
      paced([&] { bare.Send(); });
    }
    warm = true;
  }
  std::vector<int64_t> measuredNs;
  std::vector<int64_t> bareNs;
  measuredNs.reserve(kCallsPerRepetition);
  bareNs.reserve(kCallsPerRepetition);
  uint32_t random = 0x9E3779B9u;
  uint64_t allocs = 0, frees = 0, processAllocs = 0, processFrees = 0, sends = 0;
  auto timedMeasured = [&] {
    const uint64_t a = tAllocs, f = tFrees, pa = gAllocs.load(), pf = gFrees.load(), s = gSendmsgs.load();
    const int64_t ns = paced(measured);
    allocs += tAllocs - a;
    frees += tFrees - f;
    processAllocs += gAllocs.load() - pa;
    processFrees += gFrees.load() - pf;
    sends += gSendmsgs.load() - s;
    return ns;
  };
  for (auto _ : state) {
    random = random * 1664525u + 1013904223u;
    int64_t ns;
    if (random & 0x10000u) {
      ns = timedMeasured();
      bareNs.push_back(paced([&] { bare.Send(); }));
    } else {
      bareNs.push_back(paced([&] { bare.Send(); }));
      ns = timedMeasured();
    }
    measuredNs.push_back(ns);
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["allocs/call"] = static_cast<double>(allocs) / calls;
  state.counters["frees/call"] = static_cast<double>(frees) / calls;
  state.counters["process_allocs/call"] = static_cast<double>(processAllocs) / calls;
  state.counters["process_frees/call"] = static_cast<double>(processFrees) / calls;
  state.counters["sendmsg/call"] = static_cast<double>(sends) / calls;
  const double measuredMedian = MedianOf(measuredNs);
  const double bareMedian = MedianOf(bareNs);
  state.counters["median_ns"] = measuredMedian;
  state.counters["p99_ns"] = MedianOf(measuredNs, 0.99);
  state.counters["bare_median_ns"] = bareMedian;
  state.counters["bare_p99_ns"] = MedianOf(bareNs, 0.99);
  state.counters["ratio"] = bareMedian > 0 ? measuredMedian / bareMedian : 0;
}

void BM_DoIOOperation_WriteMix512(benchmark::State& state) {
  Bare();
  LinkedDriver& linked = Linked();
  if (!linked.ready || Bare().fd < 0) {
    state.SkipWithError("no linked recorder");
    return;
  }
  std::vector<Float32> mix(512 * 2, 0.125f);
  AudioServerPlugInDriverRef driver = linked.driver;
  const LVADAudioSendCounts before = LVADPluginXPCClient::GetInstance()->GetAudioSendCounts();
  static bool warm = false;
  RunAlternated(state, warm, [&] {
    (*driver)->DoIOOperation(driver, 3, 8, 1, kAudioServerPlugInIOOperationWriteMix, 512, nullptr, mix.data(), nullptr);
  });
  const LVADAudioSendCounts after = LVADPluginXPCClient::GetInstance()->GetAudioSendCounts();
  state.counters["dropped"] =
      static_cast<double>(after.nDroppedByTransport - before.nDroppedByTransport + after.nNotSent - before.nNotSent +
                          after.nDroppedBacklogged - before.nDroppedBacklogged);
}

// The XPC layer's own non-waiting send on the same recorder connection.
void BM_LayerTrySendMessage4096(benchmark::State& state) {
  Bare();
  LinkedDriver& linked = Linked();
  LXPCClient* client = LXPCClientManager::GetClient(LVADPluginXPCClient::GetInstance()->GetClientID());
  if (!linked.ready || client == nullptr || Bare().fd < 0) {
    state.SkipWithError("no linked recorder");
    return;
  }
  std::vector<Float32> mix(512 * 2, 0.25f);
  const LXPCData value = LVADAudioData(mix.data(), mix.size() * sizeof(Float32));
  static bool warm = false;
  RunAlternated(state, warm, [&] { client->TrySendMessage(kVADEndPointConnectionName, 1, &value, 1); });
}

void Repeated(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Iterations(kCallsPerRepetition)
      ->Repetitions(kRepetitions)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(BM_DoIOOperation_WriteMix512)->Apply(Repeated);
BENCHMARK(BM_LayerTrySendMessage4096)->Apply(Repeated);

}  // namespace

BENCHMARK_MAIN();
