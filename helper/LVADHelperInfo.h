// The helper's identity: program name, version and the two property lists that describe it
// to the service manager and to installers.
//
// Both lists are XML property lists kept in sections of their own in the executable
// (".pelkin.launchd_plist" and ".pelkin.info_plist"), where tools can read them without
// running the helper. The systemd units in packaging/ carry the same label and service name.
#pragma once

inline constexpr const char* kVADHelperProgramName = "PelkinESVadHelper";
inline constexpr const char* kVADHelperVersion = "1.1";

extern const char kVADHelperLaunchdPlist[];
extern const char kVADHelperInfoPlist[];
