// Named events. This test program puts its own connect in front of the C library's, so that a
// waiter can be made to vanish between a signaller's connect and its send.
#include "lib/core/LSignalObjectNamed.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/core/LSignalObject.h"
#include "lib/core/LThreadsTestSupport.h"

namespace {
std::atomic<int> gCloseAfterConnect{-1};
using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);
}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto real = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
  int result = real(fd, address, length);
  const int victim = gCloseAfterConnect.exchange(-1);
  if (victim >= 0) close(victim);  // the waiter dies right after the connection was queued
  return result;
}

namespace {

using lthreads_test::CountOpenDescriptors;
using lthreads_test::ElapsedSince;
using Clock = std::chrono::steady_clock;

// The user's data folder points at a private folder for the test's lifetime.
class NamedEventTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old != nullptr) sOld = old;
    bHadOld = old != nullptr;
    setenv("XDG_DATA_HOME", tmpData.Path().c_str(), 1);
  }
  void TearDown() override {
    if (bHadOld) {
      setenv("XDG_DATA_HOME", sOld.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  lthreads_test::TempFolder tmpData;
  std::string sOld;
  bool bHadOld = false;
};

TEST_F(NamedEventTest, ASignalReachesTheWaiterAndAResetDrainsIt) {
  LSignalObjectNamedWaiter waiter("event");
  ASSERT_TRUE(waiter.IsListening());
  EXPECT_FALSE(waiter.WaitSignal(0));
  LSignalObjectNamedSignaller signaller("event");
  EXPECT_EQ(signaller.Signal(), 0);
  EXPECT_TRUE(waiter.WaitSignal(5000));
  waiter.Reset();
  EXPECT_FALSE(waiter.WaitSignal(20)) << "one signal, one wake";
  LSignalObjectNamed named("event");
  EXPECT_EQ(named.Signal(), 0);
  EXPECT_TRUE(waiter.WaitSignal(5000));
}

TEST_F(NamedEventTest, NoWaiterMeansMinusOneAndNoDescriptorLeft) {
  const size_t before = CountOpenDescriptors();
  LSignalObjectNamedSignaller signaller("nobody");
  EXPECT_EQ(signaller.Signal(), -1);
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(NamedEventTest, APathLongerThanTheAddressIsRefusedNotCut) {
  const size_t folderLength = tmpData.Path().size() + 1;
  struct Case {
    size_t pathLength;
    bool fits;
  } cases[] = {{103, true}, {104, false}, {300, false}};
  for (const Case& c : cases) {
    const std::string name(c.pathLength - folderLength, 'n');
    LSignalObjectNamedAddress address(name.c_str());
    EXPECT_EQ(address.IsValid(), c.fits) << c.pathLength;
    LSignalObjectNamedWaiter waiter(name.c_str());
    EXPECT_EQ(waiter.IsListening(), c.fits) << c.pathLength;
    EXPECT_EQ(LSignalObjectNamedSignaller(name.c_str()).Signal(), c.fits ? 0 : -1) << c.pathLength;
    // A cut name would have made the socket of a shorter name.
    const std::string cut(103 - folderLength, 'n');
    if (!c.fits) {
      EXPECT_NE(access((tmpData.Path() + "/" + cut).c_str(), F_OK), 0);
    }
  }
}

TEST_F(NamedEventTest, ASilentPeerNeverBlocksAReset) {
  LSignalObjectNamedWaiter waiter("silent");
  LSignalObjectNamedAddress address("silent");
  int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(peer, address.Get(), address.Length()), 0);
  ASSERT_TRUE(waiter.WaitSignal(5000));
  LSignalObject resetDone;
  std::thread resetter([&] {
    waiter.Reset();
    resetDone.Signal();
  });
  const bool returned = resetDone.WaitSignal(5000);
  close(peer);  // frees a reset that blocked, so that the test ends either way
  resetter.join();
  EXPECT_TRUE(returned);
}

// The waiter is a bare listening socket at the event's path, closed (the waiter died) right
// after the signaller's connection is queued on it: the send then meets a reset connection.
TEST_F(NamedEventTest, AWaiterThatDiesNeverKillsTheSignaller) {
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "SIGPIPE must take its default course here";
  LSignalObjectNamedAddress address("dying");
  ASSERT_TRUE(address.IsValid());
  for (int i = 0; i < 20; ++i) {
    unlink(address.Path());
    int waiter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(waiter, address.Get(), address.Length()), 0);
    ASSERT_EQ(listen(waiter, 5), 0);
    gCloseAfterConnect = waiter;
    EXPECT_EQ(LSignalObjectNamedSignaller("dying").Signal(), -1);
    EXPECT_EQ(gCloseAfterConnect.load(), -1) << "the waiter was not closed after the connect";
  }
  unlink(address.Path());
}

TEST_F(NamedEventTest, TenThousandCyclesLeaveNoDescriptor) {
  const size_t before = CountOpenDescriptors();
  for (int i = 0; i < 10000; ++i) {
    LSignalObjectNamedWaiter waiter("cycle");
    ASSERT_EQ(LSignalObjectNamedSignaller("cycle").Signal(), 0);
    ASSERT_TRUE(waiter.WaitSignal(5000));
    ASSERT_EQ(LSignalObjectNamedSignaller("cycle").Signal(), 0);
    ASSERT_TRUE(waiter.WaitSignal(5000));  // the previous connection is closed, not leaked
    waiter.Reset();
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
  EXPECT_NE(access((tmpData.Path() + "/cycle").c_str(), F_OK), 0) << "socket file left";
}

}  // namespace
