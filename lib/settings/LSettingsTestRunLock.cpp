// The settings tests' own run lock. The system utilities they link reach the diagnostics,
// whose run lock every program defines for itself (the deliverables in their start objects).
#include "lib/diagnostics/LHangDetector.h"

LHangDetector gLHangDetector("_pelkin_settings_test_rl_%s", "lsettings_test");
