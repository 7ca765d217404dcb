// The bug-report page of an abnormal end: the installation id, the machine and the system
// version in the query of the maker's bug-report address.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/core/LFile.h"
#include "lib/core/LOSVersion.h"
#include "lib/core/LSystemMachine.h"
#include "lib/diagnostics/LBugReport.h"

#ifndef PELKIN_BUG_REPORT_SITE
#error "PELKIN_BUG_REPORT_SITE (scheme and host of the bug-report address) is a build setting"
#endif

namespace {

// The installation id is an opaque setting; anything longer is not one.
constexpr size_t kInstallationIdSize = 260;

constexpr const char* kHelperProgramName = "PelkinESVadHelper";
constexpr const char* kDriverQuery =
    "/software/bug.html?software=PelkinESVADPlugin&version=1.0&xi=AbTermOrHang-Mac%u%02u"
    "&iid=%s&data=%s";
constexpr const char* kHelperQuery =
    "/software/es/bug.html?software=PelkinESVadHelper&version=1.0&lang=es"
    "&xi=AbTermOrHang-Mac%u%02u&iid=%s&data=%s";

// Megabytes of a byte count, held at INT_MAX ("unknown" is all bits set).
int Megabytes(uint64_t bytes) {
  uint64_t mb = bytes >> 20;
  return mb > uint64_t(INT32_MAX) ? INT32_MAX : int(mb);
}

}  // namespace

void _LDebugFormatBugReportAddress(char* out, const char* programName, const char* installationId, unsigned major,
                                   unsigned minor, const char* machineData) {
  // The id comes from a settings file anyone with the user's rights can edit: it is encoded
  // like the machine data, so it cannot add parameters or change the address.
  char id[3 * kInstallationIdSize];
  LDebugPercentEncode(installationId, id, sizeof id - 1);
  bool helper = programName != nullptr && std::strcmp(programName, kHelperProgramName) == 0;
  int n = std::snprintf(out, kLBugReportTextSize, "%s", PELKIN_BUG_REPORT_SITE);
  if (n < 0 || size_t(n) >= kLBugReportTextSize) return;
  std::snprintf(out + n, kLBugReportTextSize - size_t(n), helper ? kHelperQuery : kDriverQuery, major, minor, id,
                machineData != nullptr ? machineData : "");
}

void LDebugHangDetectorBugReport(bool, NSView*) {
  char id[kInstallationIdSize];
  LDebugGetInstallationId(id, sizeof id);
  char data[kLBugReportTextSize];
  LDebugGetMachineDataForCrashReport(data, Megabytes(LMemoryGetFreeHeapSize()),
                                     Megabytes(LMemoryGetLargestFreeRegionSize()));
  unsigned char major = 0, minor = 0;
  LGetOSVersion(major, minor);
  char address[kLBugReportTextSize];
  _LDebugFormatBugReportAddress(address, LGetProgramName(), id, major, minor, data);
  LOpenWebPage(address);
}
