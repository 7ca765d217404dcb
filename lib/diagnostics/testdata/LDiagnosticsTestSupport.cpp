#include "lib/diagnostics/testdata/LDiagnosticsTestSupport.h"

#include "lib/diagnostics/LHangDetector.h"

#include <chrono>

namespace {

// How long a probe let go has to end after its input closed.
constexpr std::chrono::seconds kProbeStopGrace{5};

}  // namespace

std::unique_ptr<ChildProcess> LStartProbe(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto probe = std::make_unique<ChildProcess>();
  probe->Start({.argv = std::move(argv),
                .inputPipe = true,
                .ownProcessGroup = false,
                .stopGrace = kProbeStopGrace,
                .stopByClosingInput = true});
  return probe;
}

int LCountLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
    start = end + 1;
  }
  return count;
}

// The test programs' own run lock, under the driver's file name.
LHangDetector gLHangDetector("_PelkinESVADPlugin_rl_%s", "PelkinESVADPlugin");
