// The driver's real-time path against a linked recorder process: one write-mix DoIOOperation
// of 512 frames (4096 bytes), beside a bare sendmsg() of 4096 bytes on a SOCK_SEQPACKET socket
// to a draining process, in the same run. For the record, also the XPC layer's own
// TrySendMessage on the same recorder connection.
//
// Each call is timed alone (manual time), and calls are paced a little apart so that the
// recorder keeps up, as it does at a real I/O period; the per-call median and 99th percentile
// are reported as counters beside the mean. The allocation hook (malloc and friends, which
// operator new goes through) and the sendmsg hook count calls on the benchmark's thread and
// in the whole process while the timed calls run.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADPluginXPCClient.h"
#include "driver/tests/LVADSilentHost.h"
#include "driver/tests/LVADTestPeerSet.h"
#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

void SpinFor(int64_t ns) {
  const int64_t until = NowNs() + ns;
  while (NowNs() < until) {
  }
}

// Time between calls, outside the timed part: PELKIN_BENCH_PACE_NS, 1 ms by default. The
// recorder then sleeps between buffers and every send wakes it, as at a real I/O period (10.7 ms
// for 512 frames at 48 kHz); much shorter paces outrun the kernel's queue of 10 records per
// socket and measure the transport's own queue instead.
int64_t PaceNs() {
  static const int64_t pace = [] {
    const char* text = std::getenv("PELKIN_BENCH_PACE_NS");
    return text != nullptr ? std::atoll(text) : 1000000;
  }();
  return pace;
}
constexpr int kWarmUpCalls = 3000;

// Times `call` per iteration and reports the hooks' counts per call and the percentiles.
template <typename Call>
void RunTimed(benchmark::State& state, Call call) {
  for (int i = 0; i < kWarmUpCalls; ++i) {
    call();
    SpinFor(PaceNs());
  }
  std::vector<int64_t> durations;
  durations.reserve(static_cast<size_t>(state.max_iterations));
  const uint64_t allocs = gAllocs.load();
  const uint64_t frees = gFrees.load();
  const uint64_t threadAllocs = tAllocs;
  const uint64_t threadFrees = tFrees;
  const uint64_t sends = gSendmsgs.load();
  for (auto _ : state) {
    const int64_t start = NowNs();
    call();
    const int64_t elapsed = NowNs() - start;
    state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
    if (durations.size() < durations.capacity()) durations.push_back(elapsed);
    SpinFor(PaceNs());
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["allocs/call"] = static_cast<double>(tAllocs - threadAllocs) / calls;
  state.counters["frees/call"] = static_cast<double>(tFrees - threadFrees) / calls;
  state.counters["process_allocs/call"] = static_cast<double>(gAllocs.load() - allocs) / calls;
  state.counters["process_frees/call"] = static_cast<double>(gFrees.load() - frees) / calls;
  state.counters["sendmsg/call"] = static_cast<double>(gSendmsgs.load() - sends) / calls;
  std::sort(durations.begin(), durations.end());
  if (!durations.empty()) {
    state.counters["median_ns"] = static_cast<double>(durations[durations.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(durations[durations.size() * 99 / 100]);
  }
}

void BM_DoIOOperation_WriteMix512(benchmark::State& state) {
  LinkedDriver& linked = Linked();
  if (!linked.ready) {
    state.SkipWithError("no linked recorder");
    return;
  }
  std::vector<Float32> mix(512 * 2, 0.125f);
  AudioServerPlugInDriverRef driver = linked.driver;
  const LVADAudioSendCounts before = LVADPluginXPCClient::GetInstance()->GetAudioSendCounts();
  RunTimed(state, [&] {
    (*driver)->DoIOOperation(driver, 3, 8, 1, kAudioServerPlugInIOOperationWriteMix, 512, nullptr, mix.data(),
                             nullptr);
  });
  const LVADAudioSendCounts after = LVADPluginXPCClient::GetInstance()->GetAudioSendCounts();
  state.counters["dropped"] = static_cast<double>(after.nDroppedByTransport - before.nDroppedByTransport +
                                                  after.nNotSent - before.nNotSent + after.nDroppedBacklogged -
                                                  before.nDroppedBacklogged);
}

// The XPC layer's own non-waiting send on the same recorder connection.
void BM_LayerTrySendMessage4096(benchmark::State& state) {
  LinkedDriver& linked = Linked();
  LXPCClient* client = LXPCClientManager::GetClient(LVADPluginXPCClient::GetInstance()->GetClientID());
  if (!linked.ready || client == nullptr) {
    state.SkipWithError("no linked recorder");
    return;
  }
  std::vector<Float32> mix(512 * 2, 0.25f);
  const LXPCData value = LVADAudioData(mix.data(), mix.size() * sizeof(Float32));
  RunTimed(state, [&] { client->TrySendMessage(kVADEndPointConnectionName, 1, &value, 1); });
}

// A child that reads and discards records until the socket closes; it keeps no copy of the
// sending end, or the close would never reach it.
pid_t StartDrain(int fd, int sendingEnd) {
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(sendingEnd);
    char buffer[8192];
    while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    _exit(0);
  }
  return child;
}

void BM_BareSendmsg4096(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t drain = StartDrain(fds[1], fds[0]);
  close(fds[1]);
  std::vector<char> payload(4096, 1);
  iovec io{payload.data(), payload.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  RunTimed(state, [&] { sendmsg(fds[0], &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
  close(fds[0]);
  int status = 0;
  waitpid(drain, &status, 0);
}

}  // namespace

BENCHMARK(BM_BareSendmsg4096)->UseManualTime()->Iterations(10000);
BENCHMARK(BM_DoIOOperation_WriteMix512)->UseManualTime()->Iterations(10000);
BENCHMARK(BM_LayerTrySendMessage4096)->UseManualTime()->Iterations(10000);
BENCHMARK(BM_BareSendmsg4096)->UseManualTime()->Iterations(10000);

BENCHMARK_MAIN();
