// What the recording stand-in of the recorder link saw. Tests linked with the stand-in (in
// place of the real link) set whether the recorder counts as connected and read back every
// call the driver made into the link.
#pragma once

#include <vector>

namespace LVADTestLink {

struct AudioSend {
  const void* data;
  int byteCount;
  bool stateLockHeld;
};

struct VolumeReport {
  double volume;
  bool stateLockHeld;  // the driver's state lock, held by the reporting thread
};

// The rate the driver gave its link, at its start and at each change.
struct RateReport {
  double rate;
  bool stateLockHeld;
};

void SetAppConnected(bool connected);
int ConnectCount();
int ConnectToAppCount();
std::vector<AudioSend> AudioSends();
std::vector<VolumeReport> VolumeReports();
std::vector<RateReport> RateReports();

}  // namespace LVADTestLink
