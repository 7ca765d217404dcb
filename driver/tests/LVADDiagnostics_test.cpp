// The diagnostics as the audio server meets them: a host (the probe) loads the bundle, which
// installs the exception handler for the whole host process; faults are then reported once
// and end the host as they would without the bundle; unloading puts the host's signal
// dispositions back. Both deliverables carry the start objects.
#include "lib/diagnostics/testdata/LDiagnosticsTestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace {

const std::string kProbe = PELKIN_PROBE_PATH;
const std::string kBundle = PELKIN_TEST_BUNDLE_BINARY;
constexpr int kRuns = 100;

struct Fault {
  const char* kind;
  int exception;
};
const Fault kFaults[] = {{"segv", 1}, {"bus", 1}, {"ill", 2}, {"fpe", 3}};

std::string Termination(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " core" : "");
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

TEST(DriverDiagnostics, FaultsInTheHostAreReportedOnceAndEndAsWithoutTheDriver) {
  for (const bool previous : {false, true}) {
    for (const Fault& fault : kFaults) {
      std::vector<std::string> without = {"fault", fault.kind, "without"};
      std::vector<std::string> loaded = {"load", kBundle, fault.kind};
      if (previous) {
        without.push_back("--previous");
        loaded.push_back("--previous");
      }
      Completed baseline = RunToEnd(kProbe, without);
      ASSERT_FALSE(baseline.timedOut);
      const std::string line = "exception " + std::to_string(fault.exception) + " request 2405 reply 2505 return 5";
      for (int run = 0; run < kRuns; ++run) {
        Completed probe = RunToEnd(kProbe, loaded);
        ASSERT_FALSE(probe.timedOut) << fault.kind << " run " << run;
        ASSERT_EQ(Termination(probe.status), Termination(baseline.status)) << fault.kind << "\n" << probe.err;
        ASSERT_EQ(LCountLines(probe.err, "exception "), 1) << fault.kind << "\n" << probe.err;
        ASSERT_EQ(LCountLines(probe.err, line), 1) << probe.err;
        if (previous) {
          ASSERT_EQ(LCountLines(probe.err, "previous handler saw the fault"), 1) << probe.err;
        }
      }
    }
  }
}

// After the bundle is unloaded the host's dispositions are its own again (the probe checks
// them and exits 97 otherwise) and a fault ends the host at once, unreported.
TEST(DriverDiagnostics, UnloadingPutsTheHostsDispositionsBack) {
  for (const bool previous : {false, true}) {
    for (const Fault& fault : kFaults) {
      std::vector<std::string> without = {"fault", fault.kind, "without"};
      std::vector<std::string> unloaded = {"load", kBundle, fault.kind, "--unload"};
      if (previous) {
        without.push_back("--previous");
        unloaded.push_back("--previous");
      }
      Completed baseline = RunToEnd(kProbe, without);
      Completed probe = RunToEnd(kProbe, unloaded, std::chrono::seconds(10));
      ASSERT_FALSE(probe.timedOut) << fault.kind;
      // Within a second beyond the same program without the driver (a sanitizer's report
      // takes its own time).
      EXPECT_LT(probe.elapsed, baseline.elapsed + std::chrono::seconds(1)) << fault.kind;
      EXPECT_EQ(Termination(probe.status), Termination(baseline.status)) << fault.kind << "\n" << probe.err;
      EXPECT_EQ(LCountLines(probe.err, "exception "), 0) << probe.err;
    }
  }
}

// The start objects are in each deliverable's symbol table.
TEST(DriverDiagnostics, BothDeliverablesCarryTheStartObjects) {
  const char* const objects[] = {"gLExceptionHandlerInstaller", "gLHangDetector",    "loDebugThreads",
                                 "arVADHelperTxKeys",           "arVADHelperRxKeys", "LXPCClientManager::mtxClients"};
  std::vector<std::string> binaries = {kBundle};
  const std::string helper = PELKIN_TEST_HELPER_BINARY;
  if (!helper.empty()) binaries.push_back(helper);
  for (const std::string& binary : binaries) {
    Completed nm = RunToEnd(PELKIN_TEST_NM, {"-C", binary});
    ASSERT_TRUE(WIFEXITED(nm.status) && WEXITSTATUS(nm.status) == 0) << nm.err;
    for (const char* object : objects) {
      EXPECT_NE(nm.out.find(std::string(" ") + object + "\n"), std::string::npos) << object << " in " << binary;
    }
  }
  if (helper.empty()) GTEST_SKIP() << "this build has no helper program; only the bundle was checked";
}

}  // namespace
