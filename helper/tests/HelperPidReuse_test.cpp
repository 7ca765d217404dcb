// A peer that exits and whose pid is taken by an admitted program cannot pass as that program.
#include "helper/tests/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

constexpr int kAttempts = 100;

// Both ways of naming a peer's process: the handle its socket gives, and, as on kernels
// without one, its pid with the checks that go with it.
class HelperPidReuse : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Ways, HelperPidReuse, ::testing::Values("socket-pidfd", "by-pid"));

TEST_P(HelperPidReuse, ReusedPidsAreNeverMisattributed) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare(1) for a private pid namespace";
  TempFolder scratch("helperd-reuse-");

  std::string dir = scratch.Path();
  ChildProcess scenario;
  ASSERT_TRUE(scenario.Start(HelperTestLaunch(
      {"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--mount", "--fork", "--mount-proc", SCENARIO_PATH,
       HELPER_PATH, PEER_PATH, INTRUDER_PATH, dir, std::to_string(kAttempts), GetParam()},
      {}, dir + "/scenario.err")));
  std::string output, line;
  while (scenario.ReadLine(&line, std::chrono::seconds(60))) output += line + "\n";
  int status = scenario.WaitExitCode(std::chrono::seconds(60));
  std::string errors = ReadWholeFile(dir + "/scenario.err");
  if (output.empty() && errors.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no private namespaces here: " << errors;
  }
  size_t summary = output.find("summary:");
  ASSERT_NE(summary, std::string::npos) << output << errors;
  std::printf("[ figures  ] %s", output.substr(summary).c_str());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(CountOccurrences(output, "ACCEPTED"), 0);
  const std::string log = ReadWholeFile(dir + "/helper.log");
  EXPECT_NE(log.find(std::string(GetParam()) == "by-pid" ? "identified by pid and start time" : "(SO_PEERPIDFD)"),
            std::string::npos)
      << log;
}

}  // namespace
