/*
 * Supervises real programs with a short pause between instances, once ending them by signal from
 * outside and once letting them exit by themselves until the budget is spent. Both tests compare
 * the restart count with the number of recorded statuses, which is one higher because the first
 * start is not a restart.
 */
#include "tools/process/SupervisedProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

using pelkin::process::SupervisedProcess;

TEST(SupervisedProcessTest, AnEndedProgramIsStartedAgain) {
  SupervisedProcess process({{"/bin/sleep", "30"}, {}, ""}, {.maxRestarts = 5, .window = 30s, .pause = 10ms});
  std::string error;
  ASSERT_TRUE(process.Start(error)) << error;
  for (unsigned restart = 1; restart <= 2; ++restart) {
    const pid_t before = process.Pid();
    ASSERT_GT(before, 0);
    // The signal goes straight to the process, past the supervisor, so the watcher sees an end it
    // did not ask for.
    kill(before, SIGTERM);
    ASSERT_TRUE(process.WaitForRestarts(restart, 10s)) << process.GaveUp();
    EXPECT_NE(process.Pid(), before);
  }
  process.Stop();
  EXPECT_EQ(process.Pid(), -1);
  const auto statuses = process.ExitStatuses();
  ASSERT_EQ(statuses.size(), 3u) << "two ends by signal, one by Stop";
  for (int status : statuses) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(process.GaveUp().empty());
}

TEST(SupervisedProcessTest, AProgramThatKeepsEndingIsGivenUpAfterItsBudget) {
  SupervisedProcess process({{"/bin/sh", "-c", "exit 3"}, {}, ""}, {.maxRestarts = 2, .window = 30s, .pause = 10ms});
  std::string error;
  ASSERT_TRUE(process.Start(error)) << error;
  // A budget of 2 allows no third restart, so the wait ends with false as soon as supervision
  // gives up, normally long before the 10 s.
  EXPECT_FALSE(process.WaitForRestarts(3, 10s));
  EXPECT_EQ(process.Restarts(), 2u);
  EXPECT_NE(process.GaveUp().find("ended 3 times"), std::string::npos) << process.GaveUp();
  EXPECT_EQ(process.Pid(), -1);
  const auto statuses = process.ExitStatuses();
  ASSERT_EQ(statuses.size(), 3u);
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

}  // namespace
