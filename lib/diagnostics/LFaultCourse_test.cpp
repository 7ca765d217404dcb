// Faults in child processes (the probe program): each is reported once to the handler, which
// answers KERN_FAILURE, and then ends the process exactly as it would without the handler.
#include "lib/diagnostics/testdata/LDiagnosticsTestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

namespace {

const std::string kProbe = PELKIN_PROBE_PATH;
constexpr int kRuns = 100;

struct Fault {
  const char* kind;
  int exception;
};
const Fault kFaults[] = {{"segv", 1}, {"bus", 1}, {"ill", 2}, {"fpe", 3}};

std::string Termination(int status) {
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " core" : "");
  }
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

std::string ExchangeLine(int exception) {
  return "exception " + std::to_string(exception) + " request 2405 reply 2505 return 5";
}

// The handler does not change how a fault ends, and answers every one exactly once; none of
// the runs hangs. With a host's handler installed before, that handler still sees the fault.
TEST(FaultCourse, EachFaultIsReportedOnceAndEndsAsWithoutHandler) {
  for (const bool previous : {false, true}) {
    for (const Fault& fault : kFaults) {
      std::vector<std::string> without = {"fault", fault.kind, "without"};
      if (previous) without.push_back("--previous");
      Completed baseline = RunToEnd(kProbe, without);
      ASSERT_FALSE(baseline.timedOut) << fault.kind;
      ASSERT_EQ(LCountLines(baseline.err, "exception "), 0) << baseline.err;
      for (int run = 0; run < kRuns; ++run) {
        std::vector<std::string> with = {"fault", fault.kind, "with"};
        if (previous) with.push_back("--previous");
        if (run % 2 == 1) with.push_back("--thread");
        Completed probe = RunToEnd(kProbe, with);
        ASSERT_FALSE(probe.timedOut) << fault.kind << " run " << run;
        ASSERT_EQ(Termination(probe.status), Termination(baseline.status)) << fault.kind << " run " << run << "\n"
                                                                           << probe.err;
        ASSERT_EQ(LCountLines(probe.err, "exception "), 1) << fault.kind << " run " << run << "\n" << probe.err;
        ASSERT_EQ(LCountLines(probe.err, ExchangeLine(fault.exception)), 1) << probe.err;
        if (previous) {
          ASSERT_EQ(LCountLines(probe.err, "previous handler saw the fault"), 1) << probe.err;
        }
      }
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(FaultCourse, SanitizerStillReportsTheFault) {
  Completed probe = RunToEnd(kProbe, {"fault", "segv", "with"});
  EXPECT_NE(probe.err.find("AddressSanitizer"), std::string::npos) << probe.err;
  EXPECT_EQ(LCountLines(probe.err, ExchangeLine(1)), 1) << probe.err;
}
#endif

// Signals that no fault raised are no exceptions: they end the process as they would
// without the handler (by their signal, or under a sanitizer as the sanitizer ends it), with
// no request.
TEST(FaultCourse, SentSignalsAreNotReported) {
  for (const char* how : {"kill", "raise", "abort"}) {
    Completed baseline = RunToEnd(kProbe, {"send", how, "without"}, std::chrono::seconds(10));
    Completed probe = RunToEnd(kProbe, {"send", how}, std::chrono::seconds(10));
    ASSERT_FALSE(baseline.timedOut || probe.timedOut) << how;
    EXPECT_EQ(LCountLines(probe.err, "exception "), 0) << how << "\n" << probe.err;
    EXPECT_EQ(Termination(probe.status), Termination(baseline.status)) << how << "\n" << probe.err;
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Without a sanitizer's handler in front, each ends by the signal sent.
  const std::pair<const char*, int> signals[] = {{"kill", SIGSEGV}, {"raise", SIGSEGV}, {"abort", SIGABRT}};
  for (const auto& [how, signal] : signals) {
    Completed probe = RunToEnd(kProbe, {"send", how}, std::chrono::seconds(10));
    EXPECT_TRUE(WIFSIGNALED(probe.status) && WTERMSIG(probe.status) == signal)
        << how << ": " << Termination(probe.status);
  }
#endif
}

// Where nobody could answer, the fault takes its course at once: in a forked child, on the
// thread that serves the port, after teardown.
TEST(FaultCourse, UnservedFaultsEndAtOnce) {
  for (const Fault& fault : kFaults) {
    Completed baseline = RunToEnd(kProbe, {"fault", fault.kind, "without"});
    const std::vector<std::vector<std::string>> cases = {
        {"fault", fault.kind, "torn-down"},
        {"fault", fault.kind, "without", "--serving-thread"},
    };
    for (const auto& args : cases) {
      Completed probe = RunToEnd(kProbe, args, std::chrono::seconds(10));
      ASSERT_FALSE(probe.timedOut) << args.back();
      EXPECT_LT(probe.elapsed, baseline.elapsed + std::chrono::seconds(1)) << fault.kind << " " << args.back();
      EXPECT_EQ(Termination(probe.status), Termination(baseline.status)) << fault.kind << " " << args.back();
      EXPECT_EQ(LCountLines(probe.err, "exception "), 0) << probe.err;
    }
    // A sanitizer's start and report take their own time: the bound is a second beyond the
    // same fork without the handler.
    Completed forkedBaseline = RunToEnd(kProbe, {"fault", fault.kind, "without", "--fork"}, std::chrono::seconds(10));
    Completed forked = RunToEnd(kProbe, {"fault", fault.kind, "with", "--fork"}, std::chrono::seconds(10));
    ASSERT_FALSE(forked.timedOut || forkedBaseline.timedOut) << fault.kind;
    EXPECT_LT(forked.elapsed, forkedBaseline.elapsed + std::chrono::seconds(1)) << fault.kind;
    EXPECT_EQ(forked.out, "child status " + std::to_string(baseline.status) + "\n") << fault.kind;
    EXPECT_EQ(LCountLines(forked.err, "exception "), 0) << forked.err;
  }
}

}  // namespace
