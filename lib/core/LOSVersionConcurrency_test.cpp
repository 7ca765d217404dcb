// First calls racing to fill the version cache all see one version.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"
#include "lib/core/LOSVersion.h"

namespace {

TEST(LOSVersionConcurrency, RacingFirstCallsAgree) {
  pelkin::process::TempFolder temp;
  pelkin::process::ScopedEnvironment cache("XDG_CACHE_HOME", (temp / "cache").c_str());
  temp.WriteFile("os-release", "VERSION_ID=\"14.7.2\"\n");
  // The source keeps only a pointer to this text, so the string needs a name that lives through
  // all rounds.
  const std::string path = temp / "os-release";
  LOSVersionSource source;
  source.pOSReleasePath = path.c_str();
  // Differs from the file's 14.7.2, so a thread served by the fallback would show 6, 1, 0.
  source.pKernelRelease = "6.1.0";

  for (int round = 0; round < 5; ++round) {
    // Setting the source stores zero in the cache, so the threads of each round race for an
    // unfilled one again.
    _LSetOSVersionSource(&source);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Each thread writes its own three elements, so no lock is needed; an unsigned char can never
    // yield the initial -1.
    std::vector<int> seen(kThreads * 3, -1);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&seen, t] {
        unsigned char major = 0, minor = 0, patch = 0;
        LGetOSVersion(major, minor, patch);
        seen[t * 3] = major;
        seen[t * 3 + 1] = minor;
        seen[t * 3 + 2] = patch;
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t * 3], 14) << "thread " << t;
      EXPECT_EQ(seen[t * 3 + 1], 7) << "thread " << t;
      EXPECT_EQ(seen[t * 3 + 2], 2) << "thread " << t;
    }
    unsigned char major = 0, minor = 0, patch = 0;
    LGetOSVersion(major, minor, patch);
    EXPECT_EQ(major, 14);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(patch, 2);
  }
  // Drops the stored pointer into path before that string is destroyed.
  _LSetOSVersionSource(nullptr);
}

}  // namespace
