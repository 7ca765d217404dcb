// Installs run beside the broker: a long copy holds up no other peer, and a helper told to
// stop during one stops at once, leaving the plug-in folder as it was.
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Large enough that copying it takes a while on any disk, within the installer's bounds.
constexpr off_t kLargeResourceBytes = 200LL * 1024 * 1024;

// Each test gets its own helper and a large bundle that is ready but not yet offered. Source,
// install root and log all lie in one scratch folder, and tests follow the install's progress
// through the log.
class HelperInstallQueue : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = scratch_.Path();
    ASSERT_FALSE(dir_.empty());
    log_ = dir_ + "/helper.log";
    bundle_ = dir_ + "/large.driver";
    fs::create_directories(bundle_ + "/Contents/Resources");
    std::FILE* plist = std::fopen((bundle_ + "/Contents/Info.plist").c_str(), "w");
    ASSERT_NE(plist, nullptr);
    std::fputs(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>99.0</string>"
        "</dict></plist>",
        plist);
    std::fclose(plist);
    int fd = ::open((bundle_ + "/Contents/Resources/large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so set-up stays quick: 200 * 1024 * 1024 is 209715200
    // bytes, which read back as zeros.
    ASSERT_EQ(::ftruncate(fd, kLargeResourceBytes), 0);
    ::close(fd);
    helper_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(helper_->Start(
        HelperTestLaunch({HELPER_PATH, "--foreground", "--trust-own-user", "--service-dir", dir_, "--only-allowed",
                          "--allow-executable", PEER_PATH, "--system-root", dir_ + "/root", "--audio-server-process",
                          "helper-install-none", "--log-level", "debug"},
                         {}, log_)));
    ASSERT_TRUE(WaitUntil([&] { return FileContains(log_, "serving "); })) << ReadWholeFile(log_);
  }
  void TearDown() override {
    // Null once the stop test has ended the helper itself.
    if (helper_) {
      helper_->Signal(SIGTERM);
      helper_->WaitExitCode();
    }
  }
  std::unique_ptr<ChildProcess> Peer() {
    auto peer = std::make_unique<ChildProcess>();
    EXPECT_TRUE(peer->Start(HelperTestLaunch({PEER_PATH}, {"PELKIN_XPC_SERVICE_DIR=" + dir_})));
    peer->WriteLine("connect");
    return peer;
  }
  // The parent of HAL, so that a test can also see what an install leaves beside that folder.
  std::string PlugIns() const { return dir_ + "/root/Library/Audio/Plug-Ins"; }

  TempFolder scratch_{"helper-install-"};
  std::string dir_, log_, bundle_;
  std::unique_ptr<ChildProcess> helper_;
};

TEST_F(HelperInstallQueue, AnotherPeerIsAnsweredWhileALargeBundleIsCopied) {
  auto installer = Peer();
  auto driver = Peer();
  // A first round trip brings the driver's connection up, so the time measured later holds neither
  // process start nor connecting.
  driver->WriteLine("request warm");
  ASSERT_EQ(driver->NextLine(), "reply warm empty");
  installer->WriteLine("load 1 " + bundle_);
  // The clock starts only once the helper has logged the offer; otherwise the request could
  // overtake the load and prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return FileContains(log_, "driver offered: " + bundle_); }));
  const auto start = std::chrono::steady_clock::now();
  driver->WriteLine("request 2");
  EXPECT_EQ(driver->NextLine(), "reply 2 empty");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Only reported, not asserted: on a fast disk the copy may be over before the answer is read.
  const bool stillCopying = ReadWholeFile(log_).find(bundle_ + ": installed") == std::string::npos;
  std::printf("[ figure ] a request during the install was answered in %.2f ms (install %s)\n", ms,
              stillCopying ? "still copying" : "already done");
  EXPECT_LT(ms, 2000.0) << "the request waited behind the install";
  // The installer's reply comes after the copy has finished, hence the long limit.
  EXPECT_EQ(installer->NextLine(std::chrono::seconds(120)), "reply 1 LOAD_DRIVER_REPLY=true outcome=installed");
  // The full size shows that answering the other peer did not cut the copy short.
  EXPECT_EQ(fs::file_size(PlugIns() + "/HAL/PelkinESVirtualAudioDevice.driver/Contents/Resources/large"),
            static_cast<uintmax_t>(kLargeResourceBytes));
}

TEST_F(HelperInstallQueue, AStopDuringAnInstallEndsTheHelperAtOnceAndLeavesNoHalfCopy) {
  auto installer = Peer();
  installer->WriteLine("load 1 " + bundle_);
  // Stopping before the offer is logged would test an idle helper instead of one with an install
  // in hand.
  ASSERT_TRUE(WaitUntil([&] { return FileContains(log_, "driver offered: " + bundle_); }));
  const auto start = std::chrono::steady_clock::now();
  helper_->Signal(SIGTERM);
  // The wait allows ten seconds, more than the five accepted below, so a slow stop is still
  // measured and shows up as a time.
  EXPECT_EQ(helper_->WaitExitCode(std::chrono::seconds(10)), 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  helper_.reset();
  std::printf("[ figure ] the helper stopped %.1f ms after SIGTERM during an install\n", ms);
  EXPECT_LT(ms, 5000.0);
  // The driver is there whole (the copy finished first) or not at all, and nothing else.
  const std::string installed = PlugIns() + "/HAL/PelkinESVirtualAudioDevice.driver";
  // The signal races with the copy, so both outcomes are accepted; a driver that is present must
  // have its full size.
  if (fs::exists(installed)) {
    EXPECT_EQ(fs::file_size(installed + "/Contents/Resources/large"), static_cast<uintmax_t>(kLargeResourceBytes));
  }
  // The helper may stop before it creates this folder, and directory_iterator throws on a path
  // that does not exist.
  if (fs::exists(PlugIns())) {
    for (const auto& entry : fs::directory_iterator(PlugIns())) {
      // HAL is the one entry allowed here, so a partial copy left next to it fails the test.
      EXPECT_EQ(entry.path().filename(), "HAL") << "left behind: " << entry.path();
    }
  }
}

}  // namespace
