// pelkin_fault_injection: kills the programs of the capture road with SIGKILL at random points
// and checks that the road recovers each time. One line per trial, then a summary; the exit
// code is 0 only when every trial recovered.
#include "tests/fault/FaultPlan.h"
#include "tests/fault/FaultTrial.h"

#include <CLI/CLI.hpp>

#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The seed of a run that names none; printed at the start of every run either way.
constexpr uint64_t kDefaultSeed = 20261218;

// Zero means that no signal has come. The signal's number is stored rather than a flag, because
// the exit code at the end of main is made from it.
std::atomic<int> gStopSignal{0};
void OnStopSignal(int signal) { gStopSignal.store(signal); }

// Tallies for one victim. recoverySeconds gets an entry only for a recovered trial, so its length
// equals recovered, while beforeLink counts what was observed at the kill, whatever moment the
// plan named.
struct VictimFigures {
  unsigned trials = 0, recovered = 0, beforeLink = 0;
  std::vector<double> recoverySeconds;
};

std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", value);
  return text;
}

// The recovered count is derived as run minus the failed trials, so a trial must be counted in run
// exactly when it either recovered or was added to failed. With 100 run and 2 failed it prints 98.
void PrintSummary(const std::map<RoadProgram, VictimFigures>& figures, const std::vector<unsigned>& failed,
                  unsigned run, uint64_t seed) {
  std::printf("summary: %u trials with seed %llu: %u recovered, %zu failed", run, static_cast<unsigned long long>(seed),
              run - static_cast<unsigned>(failed.size()), failed.size());
  if (!failed.empty()) {
    std::printf(" (trials");
    // The separator goes before each number but the first, which gives " (trials 4, 17)" for
    // trials 4 and 17.
    for (size_t i = 0; i < failed.size(); ++i) std::printf("%s %u", i == 0 ? "" : ",", failed[i]);
    std::printf(")");
  }
  std::printf("\n");
  for (const auto& [victim, victimFigures] : figures) {
    // The figures are const and stay in trial order, so a copy is sorted.
    std::vector<double> times = victimFigures.recoverySeconds;
    std::sort(times.begin(), times.end());
    std::printf("  %-13s %3u trials (%u killed before the link), %3u recovered", RoadProgramName(victim),
                victimFigures.trials, victimFigures.beforeLink, victimFigures.recovered);
    // A victim that never recovered has no times, and back() on an empty vector is undefined. For
    // an even count the median is the upper of the two middle values: with four times, index 2,
    // the third smallest.
    if (!times.empty())
      std::printf(", recovery median %s, slowest %s", Seconds(times[times.size() / 2]).c_str(),
                  Seconds(times.back()).c_str());
    std::printf("\n");
  }
  std::printf("fault-injection: %u passed, %zu failed\n", run - static_cast<unsigned>(failed.size()), failed.size());
  std::fflush(stdout);
}

}  // namespace

// Parses the options, resolves the program paths, then runs the trials one after another. Exits
// with 0 or 1 for a finished run, EX_USAGE for bad options, EX_NOINPUT for a missing program and
// 128 plus the signal's number for an interrupted run.
int main(int argc, char** argv) {
  CLI::App app{
      "Kills the helper, the audio server and the recorder of the capture road with SIGKILL at random points "
      "(before the driver links, during audio, during a volume change), restarts each, and checks that the road "
      "recovers within a deadline. Exit code 0 only when every trial recovered.",
      "pelkin_fault_injection"};
  // Zero for onlyTrial means that no single trial was asked for; the PositiveNumber check on
  // --trial keeps a user from passing it.
  unsigned trials = 100, onlyTrial = 0;
  uint64_t seed = kDefaultSeed;
  double deadlineSeconds = 20;
  std::vector<std::string> victimNames;
  bool keepFailed = false;
  TrialSettings settings;
  settings.programs = {PELKIN_FAULT_VAD, PELKIN_FAULT_HELPER, PELKIN_FAULT_DRIVER};
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp.
  std::string parent = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";

  app.add_option("--trials", trials, "Number of trials")->check(CLI::Range(1u, 100000u))->capture_default_str();
  app.add_option("--seed", seed, "Seed of the trials' plans (printed at the start)")->capture_default_str();
  app.add_option("--trial", onlyTrial, "Run only this trial of the seed's sequence, to repeat a failure")
      ->check(CLI::PositiveNumber);
  app.add_option("--victim", victimNames, "Kill only these programs: helper, audio-server, recorder (default: all)")
      ->check(CLI::IsMember({"helper", "audio-server", "recorder"}));
  app.add_option("--deadline", deadlineSeconds, "Seconds allowed for the road to form and for each recovery step")
      ->check(CLI::Range(1.0, 600.0))
      ->capture_default_str();
  app.add_option("--folder", parent, "Folder for the trials' private folders")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  app.add_flag("--keep-failed", keepFailed, "Keep the folders (with the programs' logs) of failed trials");
  app.add_option("--vad", settings.programs.vad, "The vad program")->check(CLI::ExistingFile)->capture_default_str();
  app.add_option("--helper", settings.programs.helper, "The helper daemon")
      ->check(CLI::ExistingFile)
      ->capture_default_str();
  app.add_option("--driver", settings.programs.driverBundle, "The driver bundle")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for --help too; exit() prints the text and returns 0 for it, and any other code
    // becomes EX_USAGE.
    const int code = app.exit(error);
    return code == 0 ? 0 : EX_USAGE;
  }
  // The option checks see only values given on the command line, so the built-in defaults are
  // first tested here.
  for (std::string* path : {&settings.programs.vad, &settings.programs.helper, &settings.programs.driverBundle}) {
    std::error_code code;
    const fs::path absolute = fs::absolute(*path, code);
    if (!fs::exists(absolute, code)) {
      std::fprintf(stderr,
                   "pelkin_fault_injection: %s does not exist; build it or name it with --vad, --helper or --driver\n",
                   path->c_str());
      return EX_NOINPUT;
    }
    // The helper admits its peers by their absolute executable path.
    *path = fs::canonical(absolute, code).string();
  }
  settings.parentFolder = parent;
  // Fractions of a second survive to the millisecond: 1.5 becomes 1500 ms.
  settings.deadline = std::chrono::milliseconds(static_cast<long>(deadlineSeconds * 1000));
  settings.keepFailed = keepFailed;

  // Filtering kRoadPrograms gives a fixed order without duplicates, however --victim was written.
  // The plans depend on this list as well as on the seed, so repeating a failure with --trial
  // needs the same victims. The list must not be empty, since MakeFaultPlan takes a remainder by
  // the number of pairs.
  std::vector<RoadProgram> victims;
  for (RoadProgram program : kRoadPrograms) {
    if (victimNames.empty() ||
        std::find(victimNames.begin(), victimNames.end(), RoadProgramName(program)) != victimNames.end())
      victims.push_back(program);
  }

  // With no flags set the handler stays installed, so a second Ctrl-C just stores its number again
  // and the running trial can still stop its programs.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const auto interrupted = [] { return gStopSignal.load() != 0; };

  // A single trial overrides --trials: --trial 250 runs number 250 even though the default count
  // is 100.
  const unsigned first = onlyTrial != 0 ? onlyTrial : 1;
  const unsigned last = onlyTrial != 0 ? onlyTrial : trials;
  std::printf("fault injection: seed %llu, trials %u to %u, deadline %.0f s\n", static_cast<unsigned long long>(seed),
              first, last, deadlineSeconds);
  std::fflush(stdout);

  std::map<RoadProgram, VictimFigures> figures;
  std::vector<unsigned> failed;
  unsigned run = 0;
  for (unsigned trial = first; trial <= last && !interrupted(); ++trial) {
    const FaultPlan plan = MakeFaultPlan(seed, trial, victims);
    const TrialOutcome outcome = RunFaultTrial(plan, settings, interrupted);
    // A signal cuts the waits short and makes the trial look failed, so its outcome is dropped
    // before any figure changes.
    if (interrupted()) break;
    ++run;
    VictimFigures& victim = figures[plan.victim];
    ++victim.trials;
    // A before-link plan can still find the road linked, because its delay is random, so the
    // observed state decides.
    if (!outcome.linkedAtKill) ++victim.beforeLink;
    std::printf("trial %u/%u: %s%s: ", trial, last, DescribePlan(plan).c_str(),
                outcome.linkedAtKill ? ", linked at the kill" : ", not linked at the kill");
    if (outcome.recovered) {
      ++victim.recovered;
      victim.recoverySeconds.push_back(outcome.recoverySeconds);
      std::printf("recovered in %s\n", Seconds(outcome.recoverySeconds).c_str());
    } else {
      failed.push_back(trial);
      std::printf("FAILED: %s%s\n", outcome.failure.c_str(),
                  outcome.keptFolder.empty() ? "" : (" (logs in " + outcome.keptFolder + ")").c_str());
    }
    // Without the flush, output sent to a pipe or file would show up only in large blocks.
    std::fflush(stdout);
  }
  PrintSummary(figures, failed, run, seed);
  // Checked before the failures, so an interrupted run never reports 0 or 1: SIGINT (2) gives 130
  // and SIGTERM (15) gives 143.
  if (interrupted()) {
    std::fprintf(stderr, "pelkin_fault_injection: interrupted after %u trial(s)\n", run);
    return 128 + gStopSignal.load();
  }
  return failed.empty() ? 0 : 1;
}
