#include "helper/LVADDriverInstaller.h"

#include "helper/LVADHelperLog.h"
#include "lib/core/LFile.h"
#include "lib/core/LOSVersion.h"
#include "lib/core/LRunCommandLineProcess.h"

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex gSettingsMutex;
LVADInstallerSettings* gSettings = nullptr;  // never freed; replaced under the mutex

// True until the first "LOAD_DRIVER" of this run restarts the audio server without installing.
std::atomic<bool> gFirstRequest{true};

LVADInstallerSettings Settings() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  if (gSettings == nullptr) gSettings = new LVADInstallerSettings();
  return *gSettings;
}

// The root goes into fixed shell command lines inside single quotes; it must not be able to
// leave them.
bool RootIsCommandSafe(const std::string& root) {
  if (root.empty() || root[0] != '/') return false;
  for (char c : root) {
    if (c == '\'' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return root.size() < 160;  // leaves room for the longest fixed path below it
}

std::string Join(const std::string& folder, const char* name, const char* extension = nullptr) {
  char out[kLFilePathSize];
  LFile::_MakeFilePath(out, folder.c_str(), name, extension);
  return out;
}

std::string Root() {
  std::string root = Settings().sSystemRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A fixed path quoted for the shell; fixed paths hold no single quote (see RootIsCommandSafe).
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string CFStringText(CFStringRef string) {
  char buffer[256];
  if (string == nullptr || !CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8)) return "";
  return buffer;
}

void CopyBundle(const char* offered, const std::string& installed) {
  std::string program = Settings().sCopyProgram;
  // "--" ends cp's options: an offered path that begins with '-' stays a path.
  const char* argv[] = {"cp", "-fr", "--", offered, installed.c_str(), nullptr};
  if (!LRunProgramAndWait(program.c_str(), argv)) {
    LVADLog(LVADLogLevel::Warning, "copying the driver bundle to %s failed", installed.c_str());
  }
}

}  // namespace

bool LVADIsPlainName(const std::string& name) {
  if (name.empty() || name[0] == '-' || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool LVADSetInstallerSettings(LVADInstallerSettings settings) {
  while (settings.sSystemRoot.size() > 1 && settings.sSystemRoot.back() == '/') settings.sSystemRoot.pop_back();
  if (!RootIsCommandSafe(settings.sSystemRoot) || settings.sCopyProgram.empty() || settings.sCopyProgram[0] != '/' ||
      !LVADIsPlainName(settings.sAudioServerProcess) || !LVADIsPlainName(settings.sAudioServerUnit)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  if (gSettings == nullptr) {
    gSettings = new LVADInstallerSettings(std::move(settings));
  } else {
    *gSettings = std::move(settings);
  }
  return true;
}

void LVADResetFirstRequest() { gFirstRequest = true; }

std::string LVADPlugInFolder() { return Join(Root(), "Library/Audio/Plug-Ins/HAL"); }
std::string LVADInstalledDriverPath() { return Join(LVADPlugInFolder(), kVADDriverBundleName); }
std::string LVADLegacyDriverPath() { return Join(LVADPlugInFolder(), kVADLegacyDriverBundleName); }
std::string LVADLegacyHelperToolPath() { return Join(Join(Root(), "Library/PrivilegedHelperTools"), kVADLegacyHelperLabel); }
std::string LVADLegacyHelperPlistPath() { return Join(Join(Root(), "Library/LaunchDaemons"), kVADLegacyHelperLabel, ".plist"); }

bool RunCommandLineProcessF(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LVADLog(LVADLogLevel::Debug, "running: %s", line);
  auto runner = Settings().fnRunCommand;
  return runner ? runner(line) : RunCommandLineProcess(line);
}

std::string LVADBundleVersion(const char* bundlePath) {
  if (bundlePath == nullptr || *bundlePath == '\0') return "0";
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(bundlePath),
                                                         static_cast<CFIndex>(std::strlen(bundlePath)), true);
  if (url == nullptr) return "0";
  CFDictionaryRef info = CFBundleCopyInfoDictionaryForURL(url);
  CFRelease(url);
  if (info == nullptr) return "0";
  std::string version;
  CFTypeRef value = CFDictionaryGetValue(info, kCFBundleVersionKey);
  if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) version = CFStringText(static_cast<CFStringRef>(value));
  CFRelease(info);
  return version.empty() ? "0" : version;
}

int LVADCompareVersions(const char* a, const char* b) {
  CFStringRef left = CFStringCreateWithCString(nullptr, a, kCFStringEncodingUTF8);
  CFStringRef right = CFStringCreateWithCString(nullptr, b, kCFStringEncodingUTF8);
  int result = 0;
  if (left != nullptr && right != nullptr) result = static_cast<int>(CFStringCompare(left, right, kCFCompareNumerically));
  if (left != nullptr) CFRelease(left);
  if (right != nullptr) CFRelease(right);
  return result;
}

void LVADRestartAudioServer() {
  unsigned char major = 0, minor = 0;
  LGetOSVersion(major, minor);
  LVADInstallerSettings settings = Settings();
  const char* process = settings.sAudioServerProcess.c_str();
  const char* unit = settings.sAudioServerUnit.c_str();
  LVADLog(LVADLogLevel::Info, "restarting the audio server");
  if (major > 11) {
    RunCommandLineProcessF("killall %s", process);
    return;
  }
  if (RunCommandLineProcessF("systemctl stop %s", unit)) {
    RunCommandLineProcessF("killall %s", process);
  } else {
    RunCommandLineProcessF("systemctl start %s", unit);
  }
}

void LVADInstallDriver(const char* offeredPath) {
  char offered[kLFilePathSize] = {};
  if (offeredPath != nullptr) std::strncpy(offered, offeredPath, sizeof offered - 1);
  std::string installed = LVADInstalledDriverPath();

  std::string installedVersion = LFile::TestFileExists(installed.c_str()) ? LVADBundleVersion(installed.c_str()) : "0";
  std::string offeredVersion = LVADBundleVersion(offered);
  if (LVADCompareVersions(offeredVersion.c_str(), installedVersion.c_str()) <= 0) {
    LVADLog(LVADLogLevel::Info, "driver %s (version %s) not newer than the installed %s", offered, offeredVersion.c_str(),
            installedVersion.c_str());
    if (gFirstRequest.exchange(false)) LVADRestartAudioServer();
    return;
  }

  LVADLog(LVADLogLevel::Notice, "installing driver version %s over %s", offeredVersion.c_str(), installedVersion.c_str());
  std::string legacyDriver = LVADLegacyDriverPath();
  if (LFile::TestFileExists(legacyDriver.c_str())) {
    RunCommandLineProcessF("rm -fr %s", Quoted(legacyDriver).c_str());
    std::string tool = LVADLegacyHelperToolPath();
    if (LFile::TestFolderExists(tool.c_str())) RunCommandLineProcessF("rm -fr %s", Quoted(tool).c_str());
    std::string plist = LVADLegacyHelperPlistPath();
    if (LFile::TestFolderExists(plist.c_str())) {
      RunCommandLineProcessF("rm -fr %s", Quoted(plist).c_str());
      RunCommandLineProcessF("systemctl stop %s", kVADLegacyHelperLabel);
    }
  }
  std::string plugIns = LVADPlugInFolder();
  if (!LFile::TestFolderExists(plugIns.c_str())) RunCommandLineProcessF("mkdir -p %s", Quoted(plugIns).c_str());
  RunCommandLineProcessF("rm -fr %s", Quoted(installed).c_str());
  CopyBundle(offered, installed);
  LVADRestartAudioServer();
}
