// The system's version sources on Linux: the distribution's os-release file, which
// /etc/os-release may override and /usr/lib/os-release always provides.
#include <unistd.h>

#include <cstring>

#include "lib/core/LOSVersion.h"
#include "lib/core/LOSVersionSystem.h"

const char* LOSSystemReleaseFilePath() {
  return access("/etc/os-release", F_OK) == 0 ? "/etc/os-release" : "/usr/lib/os-release";
}

void LGetOSFamily(char* out) { std::memcpy(out, "Linux", 6); }
