#include "lib/core/LProcessRunData.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/core/LThreadsTestSupport.h"

namespace {

struct Outcome {
  int32_t result;
  int32_t exitCode;
};

// What a starter does: fill, start the worker, wait for done, read, release.
Outcome RunOnWorker(std::vector<const char*> arguments) {
  auto* record = new ProcessRunData();
  arguments.push_back(nullptr);
  if (arguments.size() > 1) record->SetCommand(arguments.data());
  pthread_t worker;
  if (pthread_create(&worker, nullptr, &ProcessRunThreadCallback, record) != 0) {
    delete record;
    return {-1, -1};
  }
  pthread_detach(worker);
  Outcome outcome{-1, -1};
  if (record->evDone.WaitSignal(60000)) {
    outcome = {record->nResult.load(), record->nExitCode.load()};
    record->evRelease.Signal();  // the record is the worker's from here
  }
  return outcome;
}

TEST(ProcessRunData, ReportsHowTheProgramEnded) {
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    int32_t result;
    int32_t exitCode;
  } cases[] = {
      {"exit 0", {"/bin/sh", "-c", "exit 0"}, ProcessRunData::kRan, 0},
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, ProcessRunData::kRan, 3},
      {"found in PATH", {"true"}, ProcessRunData::kRan, 0},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, ProcessRunData::kRan, -1},
      {"no such program", {"/nonexistent/program"}, ProcessRunData::kFailed, -1},
      {"nothing to run", {}, ProcessRunData::kFailed, -1},
  };
  for (const Case& c : cases) {
    Outcome outcome = RunOnWorker(c.arguments);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.what;
  }
}

TEST(ProcessRunData, ArgumentsReachTheProgramUntouchedByAShell) {
  lthreads_test::TempFolder folder;
  const std::string marker = folder.Path() + "/made";
  const std::string text = "$(touch " + marker + "); touch " + marker;
  Outcome outcome = RunOnWorker({"/bin/echo", text.c_str()});
  EXPECT_EQ(outcome.result, ProcessRunData::kRan);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunData, ANewRecordIsNotStarted) {
  ProcessRunData record;
  EXPECT_EQ(record.nResult.load(), ProcessRunData::kNotStarted);
  EXPECT_EQ(record.nExitCode.load(), -1);
  EXPECT_FALSE(record.evDone.IsSignaled());
  EXPECT_FALSE(record.SetCommand(nullptr));
  EXPECT_EQ(ProcessRunThreadCallback(nullptr), nullptr);
}

}  // namespace
