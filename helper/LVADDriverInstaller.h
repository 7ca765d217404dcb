// The driver installer: installs an offered driver bundle as the system's audio plug-in when
// it is newer than the installed one, removes the legacy driver and helper, and restarts the
// audio server so that it loads the new driver.
//
// The system folders keep their relative layout under one system root (a setting): the
// plug-in folder is "<root>/Library/Audio/Plug-Ins/HAL", and so on. Removal and folder
// creation run fixed command lines built only from the root and fixed names.
//
// The audio server runs the installed bundle's code as root, so only a bundle that root
// already trusts is installed (LVADBundleTrust.h: it and every folder above it owned by root
// or the helper's user and writable by nobody else). The offered path is resolved once, into
// a descriptor; the version is read and the copy made from descriptors below it
// (LVADBundleTree.h), into a private staging folder beside the plug-in folder, which then takes
// the installed bundle's place in one rename. The plug-in folder holds the old bundle or the
// new one, never a mix; a failure leaves the old one as it was and no staging folder behind.
//
// Threads: one install at a time (the helper runs it on its serial queue); the settings are
// set before the first install.
#pragma once

#include <functional>
#include <string>

// The audio server's process name and service unit (the restart targets).
inline constexpr const char* kVADAudioServerProcessName = "pelkin-audiod";
inline constexpr const char* kVADAudioServerUnit = "pelkines-audio-server.service";
// The legacy helper's label.
inline constexpr const char* kVADLegacyHelperLabel = "com.tarvel.TarvelVadHelper";
inline constexpr const char* kVADDefaultSystemRoot = "/var/lib/pelkines/root";

inline constexpr const char* kVADDriverBundleName = "PelkinESVirtualAudioDevice.driver";
inline constexpr const char* kVADLegacyDriverBundleName = "TarvelVirtualAudioDevice.driver";

struct LVADInstallerSettings {
  std::string sSystemRoot = kVADDefaultSystemRoot;
  // Runs one fixed command line through the shell; true on exit status 0. Tests replace it.
  std::function<bool(const char* commandLine)> fnRunCommand;
  // The restart targets; a private run may name others.
  std::string sAudioServerProcess = kVADAudioServerProcessName;
  std::string sAudioServerUnit = kVADAudioServerUnit;
};

// Replaces the settings; a null runner means the shell. False (settings unchanged) when the
// root is not an absolute path or holds a character that a fixed command line cannot carry,
// or when a restart target is not a plain name.
bool LVADSetInstallerSettings(LVADInstallerSettings settings);
// Letters, digits, '.', '-', '_' and '@', not starting with '-': safe in a fixed command line.
bool LVADIsPlainName(const std::string& name);

enum class LVADInstallOutcome { Installed, AlreadyCurrent, Refused };
struct LVADInstallResult {
  LVADInstallOutcome eOutcome = LVADInstallOutcome::Refused;
  std::string sReason;  // one short line, empty when installed
};

// The install step for one "LOAD_DRIVER"; the outcome is also logged. Refused covers an
// untrusted or unreadable bundle, one over a bound, one without a version, and a failure to
// put it in place; AlreadyCurrent an offered version that is not greater than the installed.
LVADInstallResult LVADInstallDriver(const char* offeredPath);

// Restarts the audio server by its fixed commands, chosen by the system's major version.
void LVADRestartAudioServer();

// The bundle's "CFBundleVersion", or "0" when it has none or is no bundle. Neither the bundle
// folder, its Contents folder nor its Info.plist may be a link; the Info.plist is read within
// kLMaxInfoPlistBytes.
std::string LVADBundleVersion(const char* bundlePath);
// Compares version texts with runs of digits taken by their value: < 0, 0, > 0.
int LVADCompareVersions(const char* a, const char* b);

// The fixed locations under the root.
std::string LVADPlugInFolder();
std::string LVADInstalledDriverPath();
std::string LVADLegacyDriverPath();
std::string LVADLegacyHelperToolPath();
std::string LVADLegacyHelperPlistPath();

// Runs a command line formatted from fixed texts (512 bytes at most; longer ones are cut)
// with the installer's runner; true on exit status 0.
bool RunCommandLineProcessF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Resets the first-request flag, as at the helper's start (tests).
void LVADResetFirstRequest();
