/*
 * Runs short shell scripts through RunToEnd and checks the status, both output texts and the
 * elapsed time for a normal exit, a late writer, a timeout and a failed start. Statuses are raw
 * wait statuses, so the sys/wait.h macros take them apart.
 */
#include "tools/process/RunToEnd.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

using namespace std::chrono_literals;

namespace pelkin::process {
namespace {

TEST(RunToEndTest, OutputAndErrorAreKeptApartByteForByte) {
  const Completed run = RunToEnd("/bin/sh", {"-c", "printf 'one\\ntwo'; printf 'oops\\n' >&2; exit 3"});
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status;
  EXPECT_EQ(run.out, "one\ntwo");
  EXPECT_EQ(run.err, "oops\n");
}

TEST(RunToEndTest, WhatAProcessItStartedWritesLaterCounts) {
  // The shell itself exits at once, but its background child still holds standard output, so
  // `late` is seen only by waiting for the output to close.
  const Completed run = RunToEnd("/bin/sh", {"-c", "(sleep 0.3; echo late) & echo early"});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "early\nlate\n");
  EXPECT_GE(run.elapsed, 300ms) << "the run lasts until the output closes";
}

TEST(RunToEndTest, AProgramPastItsDeadlineIsKilled) {
  // With `exec`, sleep replaces the shell under the same pid, so killing that one process also
  // closes the output.
  const Completed run = RunToEnd("/bin/sh", {"-c", "echo started; exec sleep 30"}, 200ms);
  EXPECT_TRUE(run.timedOut);
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
  EXPECT_EQ(run.out, "started\n");
  EXPECT_LT(run.elapsed, 10s);
}

TEST(RunToEndTest, AProgramThatCannotStartIsReported) {
  const Completed run = RunToEnd("/nonexistent/program", {});
  EXPECT_EQ(run.status, -1);
  EXPECT_FALSE(run.timedOut);
  EXPECT_NE(run.err.find("/nonexistent/program"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelkin::process
