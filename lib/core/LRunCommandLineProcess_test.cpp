#include "lib/core/LRunCommandLineProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <string>
#include <vector>

namespace {

TEST(LRunCommandLineCaptured, ReportsHowTheCommandEndedAndWhatItPrinted) {
  struct Case {
    const char* command;
    bool exited;
    int status;
    const char* output;
  } cases[] = {
      {"true", true, 0, ""},
      {"echo out; echo err >&2; exit 3", true, 3, "out\nerr\n"},
      {"printf 'no newline'", true, 0, "no newline"},
      {"kill -TERM $$", false, 15, ""},
      {"cat", true, 0, ""},  // standard input is /dev/null, not ours
      {"/no/such/program", true, 127, nullptr},
  };
  for (const Case& c : cases) {
    LCommandLineResult result = LRunCommandLineCaptured(c.command);
    EXPECT_TRUE(result.bStarted) << c.command;
    EXPECT_EQ(result.bExited, c.exited) << c.command;
    EXPECT_EQ(result.nStatus, c.status) << c.command;
    EXPECT_EQ(result.Succeeded(), c.exited && c.status == 0) << c.command;
    if (c.output != nullptr) {
      EXPECT_EQ(result.sOutput, c.output) << c.command;
    }
    EXPECT_FALSE(result.bOutputCut) << c.command;
  }
  EXPECT_FALSE(LRunCommandLineCaptured(nullptr).bStarted);
}

TEST(LRunCommandLineCaptured, KeepsABoundedOutputAndNeverBlocksTheCommand) {
  // Far more than a pipe holds: the command must run to its end all the same.
  LCommandLineResult result = LRunCommandLineCaptured("head -c 1000000 /dev/zero | tr '\\0' x; exit 4");
  EXPECT_EQ(result.nStatus, 4);
  EXPECT_TRUE(result.bOutputCut);
  EXPECT_EQ(result.sOutput, std::string(kLCommandOutputMaxBytes, 'x'));
}

TEST(LRunCommandLineCaptured, DoesNotWaitForWhatTheShellLeftInTheBackground) {
  // The background sleep holds the output pipe open far longer than the test's time-out.
  LCommandLineResult result = LRunCommandLineCaptured("sleep 600 & echo $!; exit 0");
  EXPECT_TRUE(result.Succeeded());
  const long pid = std::strtol(result.sOutput.c_str(), nullptr, 10);
  ASSERT_GT(pid, 1) << result.sOutput;
  EXPECT_EQ(result.sOutput, std::to_string(pid) + "\n");
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::vector<std::string> gReported;
void Remember(const char* commandLine, const LCommandLineResult& result) {
  gReported.push_back(std::string(commandLine) + " -> " + std::to_string(result.nStatus) + " " + result.sOutput);
}

TEST(RunCommandLineProcess, HandsEachCommandToTheReporterInsteadOfPrintingIt) {
  gReported.clear();
  LSetCommandLineReporter(&Remember);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RunCommandLineProcess("echo gone >&2; exit 1"));
  EXPECT_TRUE(RunCommandLineProcess("echo fine"));
  std::string printed = testing::internal::GetCapturedStderr();
  LSetCommandLineReporter(nullptr);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(gReported, (std::vector<std::string>{"echo gone >&2; exit 1 -> 1 gone\n", "echo fine -> 0 fine\n"}));
  // Without a reporter the command runs as before and nothing is reported.
  EXPECT_TRUE(RunCommandLineProcess("true"));
  EXPECT_EQ(gReported.size(), 2u);
}

}  // namespace
