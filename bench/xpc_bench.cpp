// The transport against the bare socket it is built on, in one run:
//
//   Send4096      one send of a message holding a 4096-byte data value on a connected pair,
//                 beside one bare sendmsg() of 4096 bytes on a SOCK_SEQPACKET socket pair.
//                 SendData4096 is the same with the message sent from the caller's bytes
//                 (xpc_connection_send_data_message), as the audio path sends. The two sends
//                 alternate call by call, each timed on its own and each followed by an untimed
//                 wait until the reader has it, so every timed send finds an empty queue and an
//                 empty socket buffer. Counters: the medians and their ratio (goal for the
//                 audio path's send: <= 1.05).
//   Throughput    batches of such messages to a reading peer in another process until it has
//                 them all, beside a raw loop of blocking sendmsg() calls to a reading process.
//                 The batches alternate; counters: messages per second from the median batch
//                 time and their ratio (goal: >= 0.9). A batch of 512 stays well under the
//                 outgoing queue's cap, so nothing is dropped.
//
// Each benchmark runs in repetitions, both sides the same number of times in each; the
// per-repetition ratio is reported with its min, median and max over the repetitions
// (the "ratio_min", "ratio_median" and "ratio_max" rows). Waits block (futex), never spin.
//
// For Send4096 the readers are threads of this process (the listener side of the pair, and a
// thread for the raw socket that waits as the transport's I/O loop does); only the caller's
// send is timed.
#include "tools/process/ChildProcess.h"

#include <xpc/xpc.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t kPayloadBytes = 4096;

double NowNs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

constexpr int kRepetitions = 10;

// Min, median and max of the per-repetition counters, beside google-benchmark's own rows.
void Repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(kRepetitions)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// A count that one side raises and the other waits on until it reaches a total: the waiter
// sleeps in the kernel and is woken only by the raise that reaches its total, so a reader
// pays one comparison per message. The futex is shared, so it also works across processes
// on shared memory.
struct Arrivals {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> wanted{UINT64_MAX};
  std::atomic<uint32_t> bell{0};

  void Add() {
    const uint64_t now = count.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (now >= wanted.load(std::memory_order_seq_cst)) {
      bell.fetch_add(1, std::memory_order_release);
      syscall(SYS_futex, &bell, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
  }
  void WaitFor(uint64_t total) {
    for (;;) {
      const uint32_t rung = bell.load(std::memory_order_acquire);
      wanted.store(total, std::memory_order_seq_cst);
      if (count.load(std::memory_order_seq_cst) >= total) break;
      syscall(SYS_futex, &bell, FUTEX_WAIT, rung, nullptr, nullptr, 0);
    }
    wanted.store(UINT64_MAX, std::memory_order_release);
  }
};

// A one-shot flag to wait on.
struct Done {
  std::atomic<bool> flag{false};
  void Set() {
    flag.store(true);
    flag.notify_all();
  }
  void Wait() const { flag.wait(false); }
};

// An anonymous listener of this process, its one peer counting messages, and a client
// connected to it through the listener's endpoint.
class XpcPair {
public:
  XpcPair() {
    listener_ = xpc_connection_create(nullptr, nullptr);
    xpc_connection_set_event_handler(listener_, [this](xpc_object_t event) {
      if (event == XPC_ERROR_CONNECTION_INVALID) listener_done_.Set();
      if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
      peer_ = xpc_retain(event);
      xpc_connection_set_event_handler(peer_, [this](xpc_object_t message) {
        if (xpc_get_type(message) == XPC_TYPE_DICTIONARY) {
          arrivals.Add();
        } else if (message == XPC_ERROR_CONNECTION_INVALID) {
          peer_done_.Set();
        }
      });
      xpc_connection_resume(peer_);
    });
    xpc_connection_resume(listener_);
    xpc_endpoint_t endpoint = xpc_endpoint_create(listener_);
    client_ = xpc_connection_create_from_endpoint(endpoint);
    xpc_release(endpoint);
    xpc_connection_set_event_handler(client_, [this](xpc_object_t event) {
      if (event == XPC_ERROR_CONNECTION_INVALID) client_done_.Set();
    });
    xpc_connection_resume(client_);
    // Connected once the first message has arrived.
    xpc_object_t hello = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_connection_send_message(client_, hello);
    xpc_release(hello);
    arrivals.WaitFor(1);
  }
  XpcPair(const XpcPair&) = delete;
  XpcPair& operator=(const XpcPair&) = delete;
  ~XpcPair() {
    // Every handler uses this object: wait for each one's last event.
    xpc_connection_cancel(client_);
    client_done_.Wait();
    xpc_connection_cancel(peer_);
    peer_done_.Wait();
    xpc_connection_cancel(listener_);
    listener_done_.Wait();
    xpc_release(client_);
    xpc_release(peer_);
    xpc_release(listener_);
  }
  xpc_connection_t Client() const { return client_; }
  Arrivals arrivals;

private:
  xpc_connection_t listener_ = nullptr;
  xpc_connection_t client_ = nullptr;
  xpc_connection_t peer_ = nullptr;
  Done listener_done_, client_done_, peer_done_;
};

// A SOCK_SEQPACKET socket pair whose far end a thread reads as fast as it can.
class RawPair {
public:
  RawPair() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) {
      std::perror("socketpair");
      std::abort();
    }
    // The reader waits as the transport's I/O loop does (edge-triggered epoll, then reads
    // until the socket is empty), so that the sender's wake-up of it costs the same on both
    // sides of the comparison.
    reader_ = std::thread([this] {
      std::vector<char> buffer(64 * 1024);
      const int poller = epoll_create1(EPOLL_CLOEXEC);
      epoll_event interest{};
      interest.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      epoll_ctl(poller, EPOLL_CTL_ADD, fds_[1], &interest);
      for (bool open = true; open;) {
        epoll_event ready{};
        if (epoll_wait(poller, &ready, 1, -1) < 0 && errno != EINTR) break;
        for (;;) {
          const ssize_t n = recv(fds_[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n > 0) {
            arrivals.Add();
            continue;
          }
          open = n < 0 && (errno == EAGAIN || errno == EINTR);
          break;
        }
      }
      close(poller);
    });
  }
  RawPair(const RawPair&) = delete;
  RawPair& operator=(const RawPair&) = delete;
  ~RawPair() {
    close(fds_[0]);  // the reader sees the end of the stream
    reader_.join();
    close(fds_[1]);
  }
  bool Send(const void* bytes, size_t length, int flags) {
    iovec iov{const_cast<void*>(bytes), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sendmsg(fds_[0], &msg, flags | MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  Arrivals arrivals;

private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
};

xpc_object_t AudioMessage(const std::vector<char>& payload) {
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_data(m, "AUDIO_DATA", payload.data(), payload.size());
  return m;
}

// One send, alternated call by call with a bare sendmsg(); `send` is the transport's.
template <typename Send>
void AlternateWithBareSend(benchmark::State& state, XpcPair& xpc, const std::vector<char>& payload, Send send) {
  RawPair raw;
  uint64_t xpc_total = xpc.arrivals.count.load(), raw_total = 0;
  std::vector<double> xpc_ns, raw_ns;
  bool failed = false;

  auto send_xpc = [&] {
    double t0 = NowNs();
    send();
    double t1 = NowNs();
    xpc.arrivals.WaitFor(++xpc_total);
    xpc_ns.push_back(t1 - t0);
  };
  auto send_raw = [&] {
    double t0 = NowNs();
    bool sent = raw.Send(payload.data(), payload.size(), MSG_DONTWAIT);
    double t1 = NowNs();
    failed = failed || !sent;
    raw.arrivals.WaitFor(raw_total += sent ? 1 : 0);
    raw_ns.push_back(t1 - t0);
  };
  bool xpc_first = true;
  for (auto _ : state) {
    // Alternating which goes first keeps either from always finding the caches warm.
    if (xpc_first) {
      send_xpc();
      send_raw();
    } else {
      send_raw();
      send_xpc();
    }
    xpc_first = !xpc_first;
  }
  if (failed || xpc_connection_get_dropped_count(xpc.Client()) != 0)
    state.SkipWithError("a send failed or was dropped");
  double x = Median(xpc_ns), r = Median(raw_ns);
  state.counters["xpc_send_ns"] = x;
  state.counters["sendmsg_ns"] = r;
  state.counters["ratio"] = r > 0 ? x / r : 0;
}

void Send4096(benchmark::State& state) {
  XpcPair xpc;
  std::vector<char> payload(kPayloadBytes, 'a');
  xpc_object_t message = AudioMessage(payload);
  AlternateWithBareSend(state, xpc, payload, [&] { xpc_connection_send_message(xpc.Client(), message); });
  xpc_release(message);
}
BENCHMARK(Send4096)->Unit(benchmark::kMicrosecond)->Iterations(20000)->Apply(Repeated);

void SendData4096(benchmark::State& state) {
  XpcPair xpc;
  std::vector<char> payload(kPayloadBytes, 'a');
  AlternateWithBareSend(state, xpc, payload, [&] {
    xpc_connection_send_data_message(xpc.Client(), "AUDIO_DATA", payload.data(), payload.size());
  });
}
BENCHMARK(SendData4096)->Unit(benchmark::kMicrosecond)->Iterations(20000)->Apply(Repeated);

// ---- Throughput to a reader in another process ---------------------------------------------
//
// A sender and its reader never share a process in the system, so the reader of each side is
// a child (this program again, in a reader mode): for the transport a named service, for the
// raw loop a process that reads records from an inherited socket. Each reader counts the
// payload messages it has had in memory shared with the sender, so that a batch ends the
// moment the reader has all of it, with no answer on the way back to wait for; a sync
// request (answered) only shows at the start that the reader is up.

constexpr const char* kReaderService = "bench.xpc.reader";

// Counts of what the readers have had, one cache line each.
struct SharedCounts {
  alignas(64) Arrivals xpc;
  alignas(64) Arrivals raw;
};

// The counts, in a memory file that the reader children inherit by number.
class SharedCountsFile {
public:
  SharedCountsFile() : fd_(memfd_create("bench-xpc-counts", 0)) {
    if (fd_ < 0 || ftruncate(fd_, sizeof(SharedCounts)) != 0) {
      std::perror("memfd_create");
      std::abort();
    }
    counts_ = new (Map(fd_)) SharedCounts;  // made once, here; the readers only map it
  }
  static SharedCounts* Map(int fd) {
    void* p = mmap(nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      std::perror("mmap");
      std::abort();
    }
    return static_cast<SharedCounts*>(p);
  }
  int Fd() const { return fd_; }
  SharedCounts* Counts() const { return counts_; }

private:
  int fd_;
  SharedCounts* counts_;
};

const SharedCountsFile& Shared() {
  static SharedCountsFile file;
  return file;
}

int RunXpcReader(SharedCounts* counts) {
  xpc_connection_t listener =
      xpc_connection_create_mach_service(kReaderService, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (listener == nullptr) return 69;
  xpc_connection_set_event_handler(listener, [counts](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
    xpc_connection_t peer = xpc_retain(event);
    xpc_connection_set_event_handler(peer, [peer, counts](xpc_object_t message) {
      if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) _exit(0);  // the sender is gone
      size_t length = 0;
      if (xpc_dictionary_get_data(message, "AUDIO_DATA", &length) != nullptr) {
        counts->xpc.Add();
      }
      if (xpc_object_t reply = xpc_dictionary_create_reply(message)) {
        xpc_connection_send_message(peer, reply);
        xpc_release(reply);
      }
    });
    xpc_connection_resume(peer);
  });
  xpc_connection_resume(listener);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

int RunRawReader(int fd, SharedCounts* counts) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return 0;
    if (n > 1) counts->raw.Add();
    if (n == 1 && send(fd, buffer.data(), 1, MSG_NOSIGNAL) != 1) return 1;
  }
}

// A reader child, started from this program's own file; killed and reaped at the end. With
// `wait_ready`, the constructor returns once the child printed its first line.
class ReaderProcess {
public:
  ReaderProcess(std::vector<std::string> args, bool wait_ready) {
    args.insert(args.begin(), "/proc/self/exe");
    if (child_.Start({.argv = std::move(args), .stopGrace = std::chrono::milliseconds(0)}) && wait_ready) {
      child_.NextLine(std::chrono::seconds(20));
    }
  }
  bool Started() const { return child_.Pid() > 0; }

private:
  pelkin::process::ChildProcess child_;
};

// The transport's side: a client of the reader's service.
class XpcSender {
public:
  XpcSender() : reader_({"--reader-xpc", std::to_string(Shared().Fd())}, true) {
    client_ = xpc_connection_create_mach_service(kReaderService, nullptr, 0);
    xpc_connection_set_event_handler(client_, [this](xpc_object_t event) {
      if (event == XPC_ERROR_CONNECTION_INVALID) done_.Set();
    });
    xpc_connection_resume(client_);
    sync_ = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_bool(sync_, "sync", true);
  }
  XpcSender(const XpcSender&) = delete;
  XpcSender& operator=(const XpcSender&) = delete;
  ~XpcSender() {
    xpc_connection_cancel(client_);
    done_.Wait();
    xpc_release(client_);
    xpc_release(sync_);
  }
  // True when the reader has answered the sync, so has had everything sent before it.
  bool Sync() {
    Done answered;
    bool ok = false;
    xpc_connection_send_message_with_reply(client_, sync_, nullptr, [&](xpc_object_t reply) {
      ok = xpc_get_type(reply) == XPC_TYPE_DICTIONARY;
      answered.Set();
    });
    answered.Wait();
    return ok;
  }
  xpc_connection_t Client() const { return client_; }
  bool Started() const { return reader_.Started(); }

private:
  ReaderProcess reader_;
  xpc_connection_t client_ = nullptr;
  xpc_object_t sync_ = nullptr;
  Done done_;
};

// The raw side: one end of a socket pair whose other end the reader child inherited.
class RawSender {
public:
  RawSender()
      : fds_(MakePair()), reader_({"--reader-raw", std::to_string(fds_.second), std::to_string(Shared().Fd())}, false) {
    close(fds_.second);
  }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  ~RawSender() { close(fds_.first); }
  bool Send(const void* bytes, size_t length) {
    iovec iov{const_cast<void*>(bytes), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sendmsg(fds_.first, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  bool Sync() {
    char c = 's';
    return send(fds_.first, &c, 1, MSG_NOSIGNAL) == 1 && recv(fds_.first, &c, 1, 0) == 1;
  }
  bool Started() const { return reader_.Started(); }

private:
  static std::pair<int, int> MakePair() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
      std::perror("socketpair");
      std::abort();
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // only the reader's end goes to the child
    return {fds[0], fds[1]};
  }
  std::pair<int, int> fds_;
  ReaderProcess reader_;
};

void Throughput(benchmark::State& state) {
  const auto batch = static_cast<uint64_t>(state.range(0));
  XpcSender xpc;
  RawSender raw;
  if (!xpc.Started() || !raw.Started() || !xpc.Sync() || !raw.Sync()) {
    state.SkipWithError("the reader processes did not start");
    return;
  }
  std::vector<char> payload(kPayloadBytes, 'a');
  xpc_object_t message = AudioMessage(payload);
  SharedCounts* counts = Shared().Counts();
  uint64_t xpc_total = counts->xpc.count.load(), raw_total = counts->raw.count.load();
  std::vector<double> xpc_ns, raw_ns;
  bool failed = false;

  auto run_xpc = [&] {
    double t0 = NowNs();
    for (uint64_t i = 0; i < batch; ++i) xpc_connection_send_message(xpc.Client(), message);
    counts->xpc.WaitFor(xpc_total += batch);
    xpc_ns.push_back(NowNs() - t0);
  };
  auto run_raw = [&] {
    double t0 = NowNs();
    for (uint64_t i = 0; i < batch; ++i) failed = !raw.Send(payload.data(), payload.size()) || failed;
    counts->raw.WaitFor(raw_total += batch);
    raw_ns.push_back(NowNs() - t0);
  };
  bool xpc_first = true;
  for (auto _ : state) {
    if (xpc_first) {
      run_xpc();
      run_raw();
    } else {
      run_raw();
      run_xpc();
    }
    xpc_first = !xpc_first;
  }
  if (failed || xpc_connection_get_dropped_count(xpc.Client()) != 0)
    state.SkipWithError("a send failed or was dropped");
  double x = Median(xpc_ns), r = Median(raw_ns);
  double xpc_rate = x > 0 ? static_cast<double>(batch) * 1e9 / x : 0;
  double raw_rate = r > 0 ? static_cast<double>(batch) * 1e9 / r : 0;
  state.counters["xpc_msgs_per_s"] = xpc_rate;
  state.counters["raw_msgs_per_s"] = raw_rate;
  state.counters["ratio"] = raw_rate > 0 ? xpc_rate / raw_rate : 0;
  xpc_release(message);
}
BENCHMARK(Throughput)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(40)->Apply(Repeated);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--reader-xpc") == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return RunXpcReader(SharedCountsFile::Map(std::atoi(argv[2])));
  }
  if (argc >= 4 && std::strcmp(argv[1], "--reader-raw") == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return RunRawReader(std::atoi(argv[2]), SharedCountsFile::Map(std::atoi(argv[3])));
  }
  // The reader's service lives in a private folder that the children inherit.
  char folder[] = "/tmp/bench-xpc-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("PELKIN_XPC_SERVICE_DIR", folder, 1);
  xpc_set_service_directory(folder);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string socket = std::string(folder) + "/" + kReaderService;
  unlink(socket.c_str());
  rmdir(folder);
  return 0;
}
