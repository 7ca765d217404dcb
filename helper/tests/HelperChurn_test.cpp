// 10,000 connect and disconnect cycles against one helper leave its descriptors and its
// memory where they started.
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <xpc/xpc.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace {

constexpr int kCycles = 10000;
constexpr int kWindows = 2;
constexpr int kWarmUpRound = 5000;
constexpr int kMaxWarmUpRounds = 14;

std::string SelfExecutable() {
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// One cycle: connect, ask (so that the helper accepts, checks and serves the peer), go.
bool Cycle() {
  xpc_connection_t c = xpc_connection_create_mach_service("com.pelkines.PelkinESVadHelper", nullptr, 0);
  xpc_connection_set_event_handler(c, [](xpc_object_t) {});
  xpc_connection_resume(c);
  auto done = std::make_shared<std::promise<bool>>();
  xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_bool(message, "REQUEST_ENDPOINT", true);
  xpc_connection_send_message_with_reply(
      c, message, nullptr, [done](xpc_object_t reply) { done->set_value(xpc_get_type(reply) == XPC_TYPE_DICTIONARY); });
  xpc_release(message);
  auto future = done->get_future();
  bool ok = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
  xpc_connection_cancel(c);
  xpc_release(c);
  return ok;
}

// The helper's descriptor count once it has caught up with the disconnects.
int SettledDescriptors(pid_t pid, int expected) {
  int count = CountOpenDescriptors(pid);
  for (int i = 0; i < 400 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = CountOpenDescriptors(pid);
  }
  return count;
}

// Both ways of naming a peer's process (the second as on kernels without SO_PEERPIDFD). Each
// case runs in a process of its own, as CTest runs them, since the transport keeps its
// service folder for the life of the process.
class HelperChurn : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Ways, HelperChurn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& way) { return way.param ? "ByPid" : "SocketPidfd"; });

TEST_P(HelperChurn, TenThousandConnectionsLeaveNoDescriptorOrMemoryBehind) {
  TempFolder scratch("helperd-churn-");

  std::string dir = scratch.Path();
  std::string log = dir + "/helper.log";
  ChildProcess helper;
  std::vector<std::string> argv{HELPER_PATH,      "--foreground",       "--trust-own-user", "--service-dir", dir,
                                "--only-allowed", "--allow-executable", SelfExecutable(),   "--log-level",   "info"};
  if (GetParam()) argv.push_back("--test-pidfd-by-pid");
  ASSERT_TRUE(helper.Start(HelperTestLaunch(argv, {}, log)));
  ASSERT_TRUE(WaitUntil([&] { return FileContains(log, "serving"); })) << ReadWholeFile(log);
  xpc_set_service_directory(dir.c_str());

  // The transport keeps bounded caches of freed blocks per thread, which fill over the first
  // tens of thousands of cycles, in steps; warm up until two rounds in a row no longer grow,
  // then measure. A leak never gets there, and shows in the measured cycles all the same.
  int warmUp = 0;
  int flatRounds = 0;
  for (int round = 0; round < kMaxWarmUpRounds && flatRounds < 2; ++round) {
    long before = ResidentKilobytes(helper.Pid());
    for (int i = 0; i < kWarmUpRound; ++i, ++warmUp) ASSERT_TRUE(Cycle()) << "warm-up cycle " << warmUp;
    flatRounds = ResidentKilobytes(helper.Pid()) - before < 64 ? flatRounds + 1 : 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int fdsBefore = CountOpenDescriptors(helper.Pid());
  // Two measured windows: what a leak leaves grows in both, a cache that fills in one more step
  // (a thread of the transport's that had not served this many yet) in one of them.
  long rss[kWindows + 1];
  rss[0] = ResidentKilobytes(helper.Pid());
  auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (int window = 1; window <= kWindows; ++window) {
    for (int i = 0; i < kCycles; ++i) failed += Cycle() ? 0 : 1;
    rss[window] = ResidentKilobytes(helper.Pid());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int fdsAfter = SettledDescriptors(helper.Pid(), fdsBefore);
  const long growth = std::min(rss[1] - rss[0], rss[2] - rss[1]);

  std::printf(
      "[ figures  ] after %d warm-up cycles: %d x %d cycles in %.2f s (%.0f per second); helper descriptors "
      "%d -> %d; resident memory %ld -> %ld -> %ld kB (%+ld, %+ld kB)\n",
      warmUp, kWindows, kCycles, seconds, kWindows * kCycles / seconds, fdsBefore, fdsAfter, rss[0], rss[1], rss[2],
      rss[1] - rss[0], rss[2] - rss[1]);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(fdsAfter, fdsBefore);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators hold freed memory back on purpose; here the leak checker at
  // the helper's exit (its exit status below) stands in for the figure.
  std::printf("[ figures  ] sanitizer build: resident memory not judged (%+ld kB)\n", growth);
#else
  // A leak of even 32 bytes a cycle would show as more than 300 kB in each window.
  EXPECT_LT(growth, 256) << "kB";
#endif
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.WaitExitCode(), 0);
}

}  // namespace
