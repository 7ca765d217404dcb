// An idle helper costs nothing: once it serves, none of its threads (the run loop, the
// transport's, the exception handler's) is woken while no client comes, as the kernel's
// per-thread context-switch counts in /proc show.
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

const std::string kService = "com.pelkines.PelkinESVadHelper";
constexpr auto kIdleWindow = std::chrono::seconds(10);
// Start-up work may still be ending when the helper says it serves: the measurement begins
// after a quiet second, or after this many seconds in any case.
constexpr auto kSettleStep = std::chrono::seconds(1);
constexpr int kSettleSteps = 5;

struct ThreadCounts {
  std::string name;
  long voluntary = -1;
  long involuntary = -1;
  std::string wchan;
};
using Snapshot = std::map<int, ThreadCounts>;

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

Snapshot TakeSnapshot(pid_t pid) {
  Snapshot snapshot;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ignored)) {
    ThreadCounts counts;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "Name:") fields >> counts.name;
      if (key == "voluntary_ctxt_switches:") fields >> counts.voluntary;
      if (key == "nonvoluntary_ctxt_switches:") fields >> counts.involuntary;
    }
    counts.wchan = FirstLine(entry.path() / "wchan");
    snapshot[std::stoi(entry.path().filename())] = counts;
  }
  return snapshot;
}

// A thread sanitizer's runtime has a thread of its own in every process, which sleeps in
// nanosleep and wakes ten times a second; nothing of the helper sleeps so.
bool IsSanitizerRuntime(const ThreadCounts& counts) {
#if defined(__SANITIZE_THREAD__)
  return counts.wchan == "hrtimer_nanosleep";
#else
  (void)counts;
  return false;
#endif
}

// Every thread that was woken between the two snapshots, or that came or went; empty when
// the helper stayed asleep.
std::string Wakeups(const Snapshot& before, const Snapshot& after) {
  std::ostringstream out;
  for (const auto& [tid, counts] : after) {
    if (IsSanitizerRuntime(counts)) continue;
    auto earlier = before.find(tid);
    if (earlier == before.end()) {
      out << "thread " << tid << " (" << counts.name << ") started\n";
      continue;
    }
    const long voluntary = counts.voluntary - earlier->second.voluntary;
    const long involuntary = counts.involuntary - earlier->second.involuntary;
    if (voluntary != 0 || involuntary != 0) {
      out << "thread " << tid << " (" << counts.name << ", waits in " << counts.wchan << "): " << voluntary
          << " voluntary, " << involuntary << " involuntary switches\n";
    }
  }
  for (const auto& [tid, counts] : before) {
    if (after.count(tid) == 0) out << "thread " << tid << " (" << counts.name << ") ended\n";
  }
  return out.str();
}

std::string Describe(const Snapshot& snapshot) {
  std::ostringstream out;
  for (const auto& [tid, counts] : snapshot) out << "  " << tid << " " << counts.name << " in " << counts.wchan << "\n";
  return out.str();
}

TEST(HelperIdle, NoThreadOfAnIdleHelperIsWokenInTenSeconds) {
  TempFolder scratch("helper-idle-");

  const std::string dir = scratch.Path();
  ASSERT_FALSE(dir.empty());
  const std::string log = dir + "/helper.log";
  ChildProcess helper;
  ASSERT_TRUE(helper.Start(HelperTestLaunch(
      {HELPER_PATH, "--foreground", "--trust-own-user", "--service-dir", dir, "--only-allowed", "--allow-executable",
       PEER_PATH, "--system-root", dir + "/root", "--audio-server-process", "helper-idle-test-none"},
      {}, log)));
  ASSERT_TRUE(WaitUntil([&] { return FileContains(log, "serving " + kService); })) << ReadWholeFile(log);

  Snapshot before = TakeSnapshot(helper.Pid());
  for (int step = 0; step < kSettleSteps; ++step) {
    std::this_thread::sleep_for(kSettleStep);
    Snapshot now = TakeSnapshot(helper.Pid());
    const bool quiet = Wakeups(before, now).empty();
    before = now;
    if (quiet) break;
  }
  // The helper runs its main thread, the exception handler's and the transport's at least.
  ASSERT_GE(before.size(), 2u) << Describe(before);

  std::this_thread::sleep_for(kIdleWindow);
  const Snapshot after = TakeSnapshot(helper.Pid());
  EXPECT_EQ(Wakeups(before, after), "") << "threads of the idle helper:\n" << Describe(after);
  // The exception handler's thread is among those that stayed asleep.
  bool handlerSeen = false;
  for (const auto& [tid, counts] : after) handlerSeen = handlerSeen || counts.name == "LExceptionPort";
  EXPECT_TRUE(handlerSeen) << Describe(after);

  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.WaitExitCode(), 0);
}

}  // namespace
