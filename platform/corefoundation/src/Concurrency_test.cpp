#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::MakeString;

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

TEST(ConcurrencyTest, RetainAndReleaseOfOneObjectFromManyThreads) {
  CFStringRef shared = MakeString("shared between threads");
  CFMutableArrayRef holder = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(holder, shared);  // a second owner that lets go last, on another thread
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        CFRetain(shared);
        CFStringRef copy = CFStringCreateCopy(nullptr, shared);  // retains the same object
        CFRelease(copy);
        CFRelease(shared);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CFGetRetainCount(shared), 2);
  CFRelease(shared);
  // The final release, and with it the destruction, happens on a thread that did not make it.
  std::thread([holder] { CFRelease(holder); }).join();
}

TEST(ConcurrencyTest, ConstantsAreInternedOnceUnderRace) {
  std::vector<std::thread> threads;
  std::vector<CFStringRef> strings(kThreads);
  std::vector<CFUUIDRef> uuids(kThreads);
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      strings[t] = CFStringMakeConstantString("raced constant");
      uuids[t] = CFUUIDGetConstantUUIDWithBytes(nullptr, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1);
      CFShow(strings[t]);  // descriptions read shared immutable state
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(strings[t], strings[0]);
    EXPECT_EQ(uuids[t], uuids[0]);
  }
}

}  // namespace
