// What a peer can make the transport hold, between real processes: descriptors and barriers
// queued for a peer that never reads, messages read ahead of a slow handler, a flood of
// connections against a listener at its descriptor limit, and endpoint clients of a listener
// that does not read for a while. Each holds the process within a named margin of where it
// started, and what was kept arrives whole and in order.
#include "fd_count.h"
#include "service_test_support.h"
#include "tools/process/DescriptorCount.h"

#include <xpc/xpc.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELKIN_SANITIZED 1
#endif
#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in the address sanitizer's quarantine (256 MiB by default), which would
// count as resident memory held by the transport. (Exported for the sanitizer's runtime by
// the link options of this test.)
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using pelkin::process::WaitUntil;

// Resident memory a bounded backlog may add: its caps are 4 MiB of bytes each way, plus the
// allocator's slack. Under a sanitizer every byte also has shadow memory.
#ifdef PELKIN_SANITIZED
constexpr size_t kResidentMarginBytes = 96u << 20;
#else
constexpr size_t kResidentMarginBytes = 32u << 20;
#endif
// Descriptors the process may hold beyond what the transport's caps allow (the loop's own,
// a pidfd, what a test's helpers open for a moment).
constexpr size_t kDescriptorMargin = 8;

// The peak resident size since the last ResetPeakResident, in bytes.
size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Open descriptors of `pid`, 0 when they cannot be listed.
size_t CountDescriptorsOf(pid_t pid) {
  const int count = pelkin::process::CountOpenDescriptors(pid);
  return count < 0 ? 0 : static_cast<size_t>(count);
}

// Raises this process's descriptor limit to at least `count`; false when it may not.
bool RaiseDescriptorLimit(rlim_t count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= count) return true;
  limit.rlim_cur = std::max(limit.rlim_max, count);
  limit.rlim_max = limit.rlim_cur;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A client of a service in a child process that has stopped (SIGSTOP): a peer that never reads.
class XPCStoppedPeer : public ::testing::Test {
protected:
  void SetUp() override {
    name_ = UniqueName("stopped");
    server_ = StartPeer({"serve", name_}, true);
    client_ = std::make_unique<Client>(name_);
    xpc_object_t ping = Dict();
    xpc_dictionary_set_int64(ping, "echo", 1);
    xpc_object_t reply = client_->Request(ping);
    ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY);  // connected, nothing queued
    xpc_release(reply);
    xpc_release(ping);
    server_->Signal(SIGSTOP);
  }
  void TearDown() override {
    if (server_) server_->Signal(SIGCONT);
    client_.reset();
    server_.reset();
  }
  std::string name_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(XPCStoppedPeer, QueuedDescriptorsStayWithinTheirCap) {
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  FdBaseline baseline;
  ResetPeakResident();
  const size_t resident_before = PeakResidentBytes();
  constexpr int kSends = 5000;
  size_t most = 0;
  for (int i = 0; i < kSends; ++i) {
    xpc_object_t m = Dict();
    xpc_dictionary_set_int64(m, "seq", i);
    xpc_dictionary_set_fd(m, "fd", file);
    xpc_connection_send_message(client_->connection, m);
    xpc_release(m);
    if (i % 100 == 0) most = std::max(most, baseline.Now());
  }
  most = std::max(most, baseline.Now());
  const uint64_t dropped = xpc_connection_get_dropped_count(client_->connection);
  std::printf("held at most %zu descriptors over %zu; %llu of %d messages dropped\n", most - baseline.Before(),
              kXPCOutgoingQueueCapDescriptors, static_cast<unsigned long long>(dropped), kSends);
  EXPECT_LE(most, baseline.Before() + kXPCOutgoingQueueCapDescriptors + kDescriptorMargin);
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<uint64_t>(kSends));
  EXPECT_LE(PeakResidentBytes(), resident_before + kResidentMarginBytes);

  // Once the peer reads again, what was kept goes out and every duplicate is closed.
  server_->Signal(SIGCONT);
  EventQueue<bool> drained;
  xpc_connection_send_barrier(client_->connection, [&] { drained.Push(true); });
  ASSERT_TRUE(drained.Pop(seconds(20)).has_value());
  EXPECT_TRUE(WaitUntil([&] { return baseline.Unchanged(); })) << ListOpenDescriptors();
  close(file);
}

TEST_F(XPCStoppedPeer, BarriersBeyondTheirCapCutThePeerOff) {
  FdBaseline baseline;
  ResetPeakResident();
  const size_t resident_before = PeakResidentBytes();
  constexpr size_t kSends = 1000000;
  // Once the peer is cut off, each barrier runs at once on the connection's queue; the test
  // keeps its own backlog of them bounded, as a handler sending from that queue would be.
  constexpr size_t kMostBarriersAhead = 1 << 16;
  // Shared with the barriers, which outlive the test if it fails before they all ran.
  auto counter = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t>& ran = *counter;
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "echo", 1);
  bool stuck = false;
  for (size_t i = 0; i < kSends && !stuck; ++i) {
    xpc_connection_send_message(client_->connection, m);
    xpc_connection_send_barrier(client_->connection, [counter] { counter->fetch_add(1, std::memory_order_relaxed); });
    auto ahead = [&] { return i + 1 - ran.load(std::memory_order_relaxed); };
    auto cut_off = [&] { return xpc_connection_get_protocol_error(client_->connection) != XPCProtocolErrorNone; };
    if (ahead() > kMostBarriersAhead && cut_off()) {
      stuck = !WaitUntil([&] { return ahead() < kMostBarriersAhead / 2; });
    }
  }
  xpc_release(m);
  ASSERT_FALSE(stuck) << "the cut-off connection stopped running barriers";
  const size_t resident_peak = PeakResidentBytes();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == kSends; })) << ran.load() << " of " << kSends << " barriers ran";
  const XPCProtocolError why = xpc_connection_get_protocol_error(client_->connection);
  EXPECT_EQ(why, XPCProtocolErrorPeerNotReading) << xpc_protocol_error_name(why);
  auto event = client_->events.Pop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, XPC_ERROR_CONNECTION_INVALID);
  const uint64_t dropped = xpc_connection_get_dropped_count(client_->connection);
  std::printf("peak resident +%zu KiB; %llu of %zu messages dropped\n", (resident_peak - resident_before) / 1024,
              static_cast<unsigned long long>(dropped), kSends);
  EXPECT_GT(dropped, kSends / 2);
  EXPECT_LE(resident_peak, resident_before + kResidentMarginBytes);
  EXPECT_LE(baseline.Now(), baseline.Before() + kDescriptorMargin);
}

// The receiving side: a handler that does not run while a peer sends 200 MiB.
TEST(XPCIncomingBacklog, ASlowHandlerBoundsWhatIsReadAndLosesNothingDelivered) {
  std::string name = UniqueName("slow");
  auto server = StartPeer({"serve", name}, true);
  constexpr int64_t kMessages = 2000;
  constexpr size_t kBytes = 100 * 1024;
  EventQueue<bool> gate;
  std::atomic<bool> gated{true};
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> last_seq{-1};
  std::atomic<int64_t> bad{0};
  Client client(name);
  xpc_connection_set_event_handler(client.connection, [&](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) return client.Record(event);
    if (gated.exchange(false)) gate.Pop(seconds(60));  // the first message holds the handler up
    const int64_t seq = xpc_dictionary_get_int64(event, "seq");
    size_t length = 0;
    const auto* bytes = static_cast<const uint8_t*>(xpc_dictionary_get_data(event, "data", &length));
    bool ok = bytes != nullptr && length == kBytes && seq > last_seq.load();
    for (size_t i = 0; ok && i < length; i += 997) {
      ok = bytes[i] == static_cast<uint8_t>(seq * 31 + static_cast<int64_t>(i));  // the peer's PatternByte
    }
    if (!ok) bad.fetch_add(1);
    last_seq = seq;
    delivered.fetch_add(1);
  });
  // Whatever happens below, the handler is let go before the client waits for its end.
  struct OpenOnExit {
    EventQueue<bool>& gate;
    ~OpenOnExit() { gate.Push(true); }
  } open_on_exit{gate};
  ResetPeakResident();
  const size_t resident_before = PeakResidentBytes();
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "burst", kMessages);
  xpc_dictionary_set_int64(m, "burst-bytes", static_cast<int64_t>(kBytes));
  xpc_connection_send_message(client.connection, m);
  xpc_release(m);

  // The peer's sends never wait: it has sent, queued or dropped every message once it says so.
  std::string line;
  ASSERT_TRUE(server->ReadLine(&line, seconds(60)));
  long long sent = 0;
  unsigned long long dropped = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "sent %lld dropped %llu", &sent, &dropped), 2) << line;
  const size_t resident_peak = PeakResidentBytes();
  gate.Push(true);

  const int64_t expected = kMessages - static_cast<int64_t>(dropped);
  EXPECT_TRUE(WaitUntil([&] { return delivered.load() == expected; }, seconds(60)))
      << delivered.load() << " of " << expected << " delivered";
  std::printf("peak resident +%zu KiB while the handler waited; the sender dropped %llu of %lld\n",
              (resident_peak - resident_before) / 1024, dropped, sent);
  EXPECT_LE(resident_peak, resident_before + kResidentMarginBytes);
  EXPECT_GT(dropped, 0u) << "the sender was never pushed back";
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(WaitUntil([&] { return delivered.load() > expected; }, milliseconds(100)));
}

// 3,000 connections against a service at a descriptor limit of 128; afterwards it still
// accepts, answers a new client, and holds no more descriptors than before.
TEST(XPCListenerFlood, AtTheDescriptorLimitTheListenerKeepsAcceptingAndRecovers) {
  constexpr size_t kFlood = 3000;
  constexpr int kListenerDescriptors = 128;
  if (!RaiseDescriptorLimit(kFlood + 256)) GTEST_SKIP() << "needs " << kFlood + 256 << " descriptors for the flood";
  std::string name = UniqueName("flood");
  auto server = StartPeer({"serve", name, std::to_string(kListenerDescriptors)}, true);
  Client warm(name);
  xpc_object_t echo = Dict();
  xpc_dictionary_set_int64(echo, "echo", 5);
  xpc_object_t first = warm.Request(echo);
  ASSERT_EQ(xpc_get_type(first), XPC_TYPE_DICTIONARY);
  xpc_release(first);
  const size_t baseline = CountDescriptorsOf(server->Pid());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", gServiceDir.c_str(), name.c_str());
  std::vector<int> flood;
  size_t refused_by_kernel = 0;
  for (size_t i = 0; i < kFlood; ++i) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ++refused_by_kernel;  // the listen queue is full
      close(s);
      continue;
    }
    flood.push_back(s);
  }
  // The listener has run into its limit while the flood holds on.
  EXPECT_TRUE(WaitUntil([&] { return CountDescriptorsOf(server->Pid()) + 8 >= kListenerDescriptors; }))
      << CountDescriptorsOf(server->Pid());
  for (int s : flood) close(s);
  const auto flood_end = Clock::now();

  // A new client; a connection that the listener had to refuse while it drained the flood
  // ends at once and its request fails, so the client asks again.
  Client late(name);
  bool answered = false;
  while (!answered && Clock::now() - flood_end < seconds(20)) {
    xpc_object_t reply = late.Request(echo);
    answered = xpc_get_type(reply) == XPC_TYPE_DICTIONARY && xpc_dictionary_get_int64(reply, "echo") == 5;
    if (reply != nullptr) xpc_release(reply);
  }
  const auto delay = std::chrono::duration_cast<milliseconds>(Clock::now() - flood_end);
  std::printf("%zu connections (%zu refused by the kernel); a new client was answered %lld ms after the flood\n",
              flood.size(), refused_by_kernel, static_cast<long long>(delay.count()));
  ASSERT_TRUE(answered) << "the listener never answered after the flood";
  EXPECT_LT(delay, seconds(10));
  xpc_release(echo);
  xpc_connection_cancel(late.connection);
  EXPECT_TRUE(WaitUntil([&] { return CountDescriptorsOf(server->Pid()) == baseline; }))
      << CountDescriptorsOf(server->Pid()) << " descriptors, " << baseline << " before the flood";
}

// An anonymous listener that reads nothing for a while (suspended here; a handler behind its
// backlog cap alike): clients made from its endpoint keep asking until it reads again, and
// every one of them arrives.
TEST(XPCListenerBacklog, EndpointClientsWaitForAListenerThatIsNotReadingAndAllArrive) {
  constexpr size_t kClients = 600;  // far more requests than the rendezvous socket buffers
  if (!RaiseDescriptorLimit(kClients * 8 + 256)) GTEST_SKIP() << "needs " << kClients * 8 + 256 << " descriptors";
  struct Shared {
    EventQueue<xpc_connection_t> peers;
    std::atomic<size_t> failed{0};
    std::atomic<bool> ending{false};
    EventQueue<bool> ended;
  };
  auto shared = std::make_shared<Shared>();
  xpc_connection_t listener = xpc_connection_create(nullptr, nullptr);
  xpc_connection_set_event_handler(listener, [shared](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_CONNECTION) shared->peers.Push(xpc_retain(event));
  });
  xpc_endpoint_t endpoint = xpc_endpoint_create(listener);
  std::vector<xpc_connection_t> clients;
  for (size_t i = 0; i < kClients; ++i) {
    xpc_connection_t c = xpc_connection_create_from_endpoint(endpoint);
    xpc_connection_set_event_handler(c, [shared](xpc_object_t event) {
      if (event != XPC_ERROR_CONNECTION_INVALID) return;
      if (!shared->ending.load()) shared->failed.fetch_add(1);
      shared->ended.Push(true);
    });
    xpc_connection_resume(c);
    clients.push_back(c);
  }
  // The I/O loop runs posted work in order: once a pair made now has a round trip behind it,
  // every client above has asked the listener at least once.
  {
    xpc_connection_t probe_listener = xpc_connection_create(nullptr, nullptr);
    xpc_connection_set_event_handler(probe_listener, [](xpc_object_t event) {
      if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
      xpc_connection_t peer = event;
      xpc_connection_set_event_handler(peer, [peer](xpc_object_t m) {
        if (xpc_object_t reply = xpc_get_type(m) == XPC_TYPE_DICTIONARY ? xpc_dictionary_create_reply(m) : nullptr) {
          xpc_connection_send_message(peer, reply);
          xpc_release(reply);
        }
        if (m == XPC_ERROR_CONNECTION_INVALID) xpc_release(peer);
      });
      xpc_retain(peer);
      xpc_connection_resume(peer);
    });
    xpc_connection_resume(probe_listener);
    xpc_endpoint_t probe_endpoint = xpc_endpoint_create(probe_listener);
    xpc_connection_t probe = xpc_connection_create_from_endpoint(probe_endpoint);
    xpc_connection_set_event_handler(probe, [](xpc_object_t) {});
    xpc_connection_resume(probe);
    EventQueue<bool> answered;
    xpc_object_t ping = Dict();
    xpc_connection_send_message_with_reply(
        probe, ping, nullptr, [&](xpc_object_t r) { answered.Push(xpc_get_type(r) == XPC_TYPE_DICTIONARY); });
    xpc_release(ping);
    auto ok = answered.Pop();
    ASSERT_TRUE(ok.has_value() && *ok);
    xpc_connection_cancel(probe);
    xpc_release(probe);
    xpc_release(probe_endpoint);
    xpc_connection_cancel(probe_listener);
    xpc_release(probe_listener);
  }
  EXPECT_EQ(shared->failed.load(), 0u) << "clients gave up on a listener that had only paused";

  xpc_connection_resume(listener);
  std::vector<xpc_connection_t> peers;
  while (peers.size() < kClients) {
    auto peer = shared->peers.Pop(seconds(30));
    if (!peer) break;
    peers.push_back(*peer);
  }
  EXPECT_EQ(peers.size(), kClients - shared->failed.load());
  EXPECT_EQ(shared->failed.load(), 0u);

  shared->ending = true;
  for (xpc_connection_t peer : peers) {
    xpc_connection_cancel(peer);
    xpc_release(peer);
  }
  for (xpc_connection_t c : clients) {
    xpc_connection_cancel(c);
    xpc_release(c);
  }
  for (size_t i = 0; i < kClients; ++i) ASSERT_TRUE(shared->ended.Pop().has_value());
  xpc_release(endpoint);
  xpc_connection_cancel(listener);
  xpc_release(listener);
}

}  // namespace
