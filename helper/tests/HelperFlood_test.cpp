// Floods against the real helper: a refused program and one user's admitted program open
// thousands of connections. While they are held the helper keeps its descriptors within its
// caps; once they go, it is back where it started and serves a legitimate peer at once.
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kFloodConnections = 3000;
// Beyond its steady state the helper may hold a user's capped peers, the checks in flight and
// the transport's own backlogs; a flood that is not bounded would pass thousands.
constexpr int kFloodDescriptorMargin = 400;
constexpr long kResidentMarginKilobytes = 2048;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class HelperFlood : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = scratch_.Path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // other users reach the socket
    log_ = dir_ + "/helper.log";
    helper_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(helper_->Start(HelperTestLaunch(
        {HELPER_PATH, "--foreground", "--trust-own-user", "--service-dir", dir_, "--only-allowed", "--allow-executable",
         PEER_PATH, "--system-root", dir_ + "/root", "--audio-server-process", "helper-flood-none"},
        {}, log_)));
    ASSERT_TRUE(WaitUntil([&] { return FileContains(log_, "serving "); })) << ReadWholeFile(log_);
  }
  void TearDown() override {
    if (helper_) {
      helper_->Signal(SIGTERM);
      helper_->WaitExitCode();
    }
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv) {
    auto process = std::make_unique<ChildProcess>();
    EXPECT_TRUE(process->Start(HelperTestLaunch(argv, {"PELKIN_XPC_SERVICE_DIR=" + dir_})));
    return process;
  }
  // A legitimate peer's round trip, in milliseconds; negative when it got no answer.
  double LegitimateRoundTrip() {
    auto peer = Start({PEER_PATH});
    const auto start = std::chrono::steady_clock::now();
    peer->WriteLine("connect");
    peer->WriteLine("request r");
    const std::string answer = peer->NextLine(std::chrono::seconds(20));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (answer != "reply r empty")
      std::printf("[ figure ] a new peer was answered \"%s\" after %.1f ms\n", answer.c_str(), ms);
    return answer == "reply r empty" ? ms : -1;
  }
  // The helper's descriptors once they have stopped falling.
  int SettledDescriptors(int atMost) {
    int count = CountOpenDescriptors(helper_->Pid());
    for (int i = 0; i < 500 && count > atMost; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      count = CountOpenDescriptors(helper_->Pid());
    }
    return count;
  }

  struct Figures {
    std::string flooded;
    int baseline = 0, during = 0;
    long residentBefore = 0, residentAfter = 0;
    double duringFlood = -1, afterFlood = -1;
  };

  // One flood held and let go. A peer that was served before the flood is asked again while
  // it is held (a link that is up must keep working); a new peer is served once it is over.
  Figures Flood(std::vector<std::string> flooder, ChildProcess& linked) {
    Figures f;
    f.baseline = SettledDescriptors(0);
    f.residentBefore = ResidentKilobytes(helper_->Pid());
    flooder.insert(flooder.end(), {"--flood", std::to_string(kFloodConnections)});
    auto flood = Start(flooder);
    f.flooded = flood->NextLine(std::chrono::seconds(60));
    f.during = CountOpenDescriptors(helper_->Pid());
    const auto start = std::chrono::steady_clock::now();
    linked.WriteLine("request during");
    if (linked.NextLine(std::chrono::seconds(20)) == "reply during empty") {
      f.duringFlood = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    flood->WriteLine("go");
    EXPECT_EQ(flood->WaitExitCode(std::chrono::seconds(20)), 0);
    f.afterFlood = LegitimateRoundTrip();
    SettledDescriptors(f.baseline);
    f.residentAfter = ResidentKilobytes(helper_->Pid());
    return f;
  }

  void FloodAndRecover(const std::vector<std::string>& flooder, const char* what) {
    auto linked = Start({PEER_PATH});
    linked->WriteLine("connect");
    linked->WriteLine("request before");
    ASSERT_EQ(linked->NextLine(), "reply before empty") << ReadWholeFile(log_);
    // The first floods fill the caches a flood needs (the transport's pools, the allocator's
    // arenas of the threads that served it); the last two show whether anything stays behind.
    const Figures first = Flood(flooder, *linked);
    const Figures second = Flood(flooder, *linked);
    const Figures third = Flood(flooder, *linked);
    const Figures fourth = Flood(flooder, *linked);
    for (const Figures* f : {&first, &second, &third, &fourth}) {
      ASSERT_EQ(f->flooded.rfind("flooded ", 0), 0u) << f->flooded;
      EXPECT_LE(f->during, f->baseline + kFloodDescriptorMargin) << what << ": " << f->flooded;
      EXPECT_GT(f->duringFlood, 0) << what << ": the linked peer got no answer during the flood\n"
                                   << ReadWholeFile(log_);
      EXPECT_GT(f->afterFlood, 0) << what << ": no answer after the flood\n" << ReadWholeFile(log_);
      EXPECT_LE(SettledDescriptors(first.baseline), first.baseline) << what;
      std::printf(
          "[ figure ] %s: %s, helper held %d descriptors (baseline %d), resident %ld -> %ld kB; linked peer "
          "answered during it in %.1f ms, a new peer after it in %.1f ms\n",
          what, f->flooded.c_str(), f->during, f->baseline, f->residentBefore, f->residentAfter, f->duringFlood,
          f->afterFlood);
    }
    // A sanitizer's quarantine keeps freed memory on purpose; there LeakSanitizer judges leaks.
    // What stays behind grows with every flood; a cache that one of them still filled (a thread
    // of the transport's serving a flood for the first time) grows once.
    if (!kSanitized) {
      EXPECT_LE(std::min(third.residentAfter - second.residentAfter, fourth.residentAfter - third.residentAfter),
                kResidentMarginKilobytes)
          << what << ": memory stays behind";
    }
  }

  TempFolder scratch_{"helper-flood-"};
  std::string dir_, log_;
  std::unique_ptr<ChildProcess> helper_;
};

TEST_F(HelperFlood, ARefusedProgramsFloodNeitherStallsNorFillsTheHelper) {
  FloodAndRecover({INTRUDER_PATH}, "refused program");
  EXPECT_NE(ReadWholeFile(log_).find("refused peer pid="), std::string::npos);
}

TEST_F(HelperFlood, OneUsersFloodOfAnAdmittedProgramIsCappedAndLeavesOthersServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to flood as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv (util-linux)";
  FloodAndRecover({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PEER_PATH},
                  "admitted program, one user");
  EXPECT_NE(ReadWholeFile(log_).find("uid=65534: the user has"), std::string::npos) << ReadWholeFile(log_);
}

}  // namespace
