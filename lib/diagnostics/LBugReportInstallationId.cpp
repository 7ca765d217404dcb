// The installation id that a bug report carries: the setting "IID" under "Software" of the
// current user's settings, empty when it is not set.
#include <cstdio>

#include "lib/diagnostics/LBugReport.h"
#include "lib/settings/LSettings.h"

void LDebugGetInstallationId(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  LStringLongTemplate<char> id;
  _LSettingGetString(kCFPreferencesCurrentUser, "Software", "IID", "", id);
  std::snprintf(out, size, "%s", id.GetString());
}
