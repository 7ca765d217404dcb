#include "helper/LVADDriverInstaller.h"

#include "helper/LVADBundlePlacement.h"
#include "helper/LVADBundleTree.h"
#include "helper/LVADBundleTrust.h"
#include "helper/LVADHelperLog.h"
#include "helper/LVADScopedDescriptor.h"
#include "lib/core/LCFString.h"
#include "lib/core/LFileUntrusted.h"
#include "lib/core/LFile.h"
#include "lib/core/LOSVersion.h"
#include "lib/core/LRunCommandLineProcess.h"

#include <CoreFoundation/CoreFoundation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

// A result that is logged as it is made, so that every refusal leaves one line.
LVADInstallResult Outcome(LVADInstallOutcome outcome, const std::string& reason, const char* offered) {
  LVADInstallResult result;
  result.eOutcome = outcome;
  result.sReason = reason;
  if (outcome == LVADInstallOutcome::Refused) {
    LVADLog(LVADLogLevel::Warning, "driver %s refused: %s", offered, reason.c_str());
  } else if (outcome == LVADInstallOutcome::AlreadyCurrent) {
    LVADLog(LVADLogLevel::Info, "driver %s not installed: %s", offered, reason.c_str());
  }
  return result;
}

// The "CFBundleVersion" of the bundle folder `bundleFd`, read from "Contents/Info.plist"
// without following a link. With `checkTrust`, Contents and Info.plist must pass the trust
// rule, and a link, a file that is not regular or one over the bound is refused (false, with a
// reason); otherwise such a bundle simply has no version. A missing or unparsable Info.plist,
// or one without a string version, yields "0".
bool ReadBundleVersion(int bundleFd, bool checkTrust, std::string* version, std::string* reason) {
  *version = "0";
  auto refuse = [&](const char* what, const std::string& why) {
    if (!checkTrust) return true;
    *reason = std::string(what) + ": " + why;
    return false;
  };
  LVADScopedDescriptor contents(
      ::openat(bundleFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!contents.Valid()) {
    if (errno == ENOENT) return true;
    return refuse("Contents",
                  errno == ENOTDIR || errno == ELOOP ? "a symbolic link or not a folder" : "cannot be opened");
  }
  struct stat st;
  std::string why;
  if (checkTrust && (::fstat(contents.Get(), &st) != 0 || !LVADIsTrustedObject(st, LVADTrustPlace::Inside, &why))) {
    return refuse("Contents", why.empty() ? "cannot be examined" : why);
  }
  LUntrustedFileError error = LUntrustedFileError::None;
  LVADScopedDescriptor plist(LOpenUntrustedFile(contents.Get(), "Info.plist", &error, {}, &st));
  if (!plist.Valid()) {
    if (error == LUntrustedFileError::Missing) return true;
    return refuse("Contents/Info.plist", LUntrustedFileErrorText(error));
  }
  if (checkTrust && !LVADIsTrustedObject(st, LVADTrustPlace::Inside, &why)) return refuse("Contents/Info.plist", why);
  std::vector<uint8_t> bytes;
  error = LReadOpenedFile(plist.Get(), kLMaxInfoPlistBytes, &bytes);
  if (error == LUntrustedFileError::TooLarge) {
    return refuse("Contents/Info.plist", "larger than " + std::to_string(kLMaxInfoPlistBytes) + " bytes");
  }
  if (error != LUntrustedFileError::None) return refuse("Contents/Info.plist", LUntrustedFileErrorText(error));

  CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef info =
      data == nullptr ? nullptr
                      : CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
  if (data != nullptr) CFRelease(data);
  if (info == nullptr) return true;
  if (CFGetTypeID(info) == CFDictionaryGetTypeID()) {
    CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(info), kCFBundleVersionKey);
    if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
      std::string text = LUTF8FromCFString(static_cast<CFStringRef>(value)).value_or(std::string());
      if (!text.empty()) *version = text;
    }
  }
  CFRelease(info);
  return true;
}

// The installed bundle's version below the opened plug-in folder, or "0".
std::string InstalledVersion(int plugInsFd) {
  LVADScopedDescriptor installed(
      ::openat(plugInsFd, kVADDriverBundleName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!installed.Valid()) return "0";
  std::string version, unused;
  ReadBundleVersion(installed.Get(), false, &version, &unused);
  return version;
}

// A new private folder below `parentFd` with a name no one can guess; its name, or empty.
std::string MakeStagingFolder(int parentFd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    if (::getentropy(random, sizeof random) != 0) return "";
    char name[96];
    std::snprintf(name, sizeof name, ".%s.staging-%02x%02x%02x%02x%02x%02x%02x%02x", kVADDriverBundleName, random[0],
                  random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    if (::mkdirat(parentFd, name, 0700) == 0) return name;
    if (errno != EEXIST) return "";
  }
  return "";
}

void RemoveLegacyDriverAndHelper() {
  std::string legacyDriver = LVADLegacyDriverPath();
  if (!LFile::TestFileExists(legacyDriver.c_str())) return;
  RunCommandLineProcessF("rm -fr %s", Quoted(legacyDriver).c_str());
  std::string tool = LVADLegacyHelperToolPath();
  if (LFile::TestFolderExists(tool.c_str())) RunCommandLineProcessF("rm -fr %s", Quoted(tool).c_str());
  std::string plist = LVADLegacyHelperPlistPath();
  if (LFile::TestFolderExists(plist.c_str())) {
    RunCommandLineProcessF("rm -fr %s", Quoted(plist).c_str());
    RunCommandLineProcessF("systemctl stop %s", kVADLegacyHelperLabel);
  }
}

// Copies the opened offered bundle into a staging folder beside the plug-in folder and puts it
// in the installed bundle's place. Installed when done; otherwise the installed bundle is as it
// was and the staging folder is gone.
LVADInstallResult StageAndSwap(int bundleFd, const std::string& installedVersion, const char* offered) {
  std::string plugIns = LVADPlugInFolder();
  if (!LFile::TestFolderExists(plugIns.c_str())) RunCommandLineProcessF("mkdir -p %s", Quoted(plugIns).c_str());
  // The staging folder sits in the plug-in folder's parent, on the same file system, where the
  // audio server does not look for plug-ins.
  std::string parent = Join(Root(), "Library/Audio/Plug-Ins");
  LVADScopedDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  LVADScopedDescriptor plugInsFd(
      parentFd.Valid() ? ::openat(parentFd.Get(), "HAL", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!plugInsFd.Valid())
    return Outcome(LVADInstallOutcome::Refused, "the plug-in folder " + plugIns + " cannot be opened", offered);

  std::string staging = MakeStagingFolder(parentFd.Get());
  if (staging.empty())
    return Outcome(LVADInstallOutcome::Refused, "no staging folder can be made in " + parent, offered);
  auto discard = [&](LVADInstallOutcome outcome, const std::string& reason) {
    if (!LVADRemoveTree(parentFd.Get(), staging.c_str())) {
      LVADLog(LVADLogLevel::Warning, "the staging folder %s/%s could not be removed", parent.c_str(), staging.c_str());
    }
    return Outcome(outcome, reason, offered);
  };
  LVADScopedDescriptor stagingFd(
      ::openat(parentFd.Get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // 0700 whatever the umask: nobody reaches the copy before it is complete.
  if (!stagingFd.Valid() || ::fchmod(stagingFd.Get(), 0700) != 0) {
    return discard(LVADInstallOutcome::Refused, "the staging folder cannot be opened");
  }
  std::string reason;
  if (!LVADCopyBundleTree(bundleFd, stagingFd.Get(), &reason)) return discard(LVADInstallOutcome::Refused, reason);

  // The version that counts is the copy's: it is what the audio server will load.
  std::string stagedVersion;
  if (!ReadBundleVersion(stagingFd.Get(), true, &stagedVersion, &reason))
    return discard(LVADInstallOutcome::Refused, reason);
  if (LVADCompareVersions(stagedVersion.c_str(), installedVersion.c_str()) <= 0) {
    return discard(LVADInstallOutcome::AlreadyCurrent,
                   "version " + stagedVersion + " is not newer than the installed " + installedVersion);
  }
  if (::fchmod(stagingFd.Get(), 0755) != 0)
    return discard(LVADInstallOutcome::Refused, "the staged bundle's mode cannot be set");
  // On disk before it is in place, so that a crash leaves the old bundle or the whole new one.
  LVADFlushFileSystem(stagingFd.Get());

  bool exchanged = LVADExchangeAt(parentFd.Get(), staging.c_str(), plugInsFd.Get(), kVADDriverBundleName);
  if (!exchanged && errno == ENOENT) {
    if (!LVADRenameNoReplaceAt(parentFd.Get(), staging.c_str(), plugInsFd.Get(), kVADDriverBundleName)) {
      return discard(LVADInstallOutcome::Refused,
                     std::string("the bundle cannot be put in place (") + std::strerror(errno) + ")");
    }
  } else if (!exchanged) {
    return discard(LVADInstallOutcome::Refused,
                   std::string("the bundle cannot be put in place (") + std::strerror(errno) + ")");
  }
  // After an exchange the staging name holds the old bundle.
  if (exchanged && !LVADRemoveTree(parentFd.Get(), staging.c_str())) {
    LVADLog(LVADLogLevel::Warning, "the previous bundle, now %s/%s, could not be removed wholly", parent.c_str(),
            staging.c_str());
  }
  LVADLog(LVADLogLevel::Notice, "installed driver version %s over %s", stagedVersion.c_str(), installedVersion.c_str());
  return Outcome(LVADInstallOutcome::Installed, "", offered);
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
  if (!RootIsCommandSafe(settings.sSystemRoot) || !LVADIsPlainName(settings.sAudioServerProcess) ||
      !LVADIsPlainName(settings.sAudioServerUnit)) {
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
std::string LVADLegacyHelperToolPath() {
  return Join(Join(Root(), "Library/PrivilegedHelperTools"), kVADLegacyHelperLabel);
}
std::string LVADLegacyHelperPlistPath() {
  return Join(Join(Root(), "Library/LaunchDaemons"), kVADLegacyHelperLabel, ".plist");
}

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
  LVADScopedDescriptor bundle(::open(bundlePath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!bundle.Valid()) return "0";
  std::string version, unused;
  ReadBundleVersion(bundle.Get(), false, &version, &unused);
  return version;
}

int LVADCompareVersions(const char* a, const char* b) {
  CFStringRef left = CFStringCreateWithCString(nullptr, a, kCFStringEncodingUTF8);
  CFStringRef right = CFStringCreateWithCString(nullptr, b, kCFStringEncodingUTF8);
  int result = 0;
  if (left != nullptr && right != nullptr)
    result = static_cast<int>(CFStringCompare(left, right, kCFCompareNumerically));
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
  // "Stop" of a job its manager keeps alive ends the process and lets the manager bring it
  // back. "systemctl stop" would keep the unit down (Restart= does not apply to a stop), so the
  // signal goes to the unit's processes instead, and the unit's Restart= starts it again.
  if (RunCommandLineProcessF("systemctl kill --signal=SIGTERM %s", unit)) {
    RunCommandLineProcessF("killall %s", process);
  } else {
    RunCommandLineProcessF("systemctl start %s", unit);
  }
}

LVADInstallResult LVADInstallDriver(const char* offeredPath) {
  const char* offered = offeredPath != nullptr ? offeredPath : "";
  LVADInstallResult result = [&] {
    if (*offered == '\0') return Outcome(LVADInstallOutcome::Refused, "no bundle path was offered", offered);
    // A cut path would name another bundle.
    if (std::strlen(offered) >= kLFilePathSize) {
      return Outcome(LVADInstallOutcome::Refused,
                     "the path is longer than " + std::to_string(kLFilePathSize - 1) + " bytes", offered);
    }
    std::string reason;
    LVADScopedDescriptor bundle(LVADOpenTrustedBundle(offered, &reason));
    if (!bundle.Valid()) return Outcome(LVADInstallOutcome::Refused, reason, offered);
    std::string offeredVersion;
    if (!ReadBundleVersion(bundle.Get(), true, &offeredVersion, &reason)) {
      return Outcome(LVADInstallOutcome::Refused, reason, offered);
    }
    if (offeredVersion == "0") {
      return Outcome(LVADInstallOutcome::Refused, "the bundle has no CFBundleVersion in Contents/Info.plist", offered);
    }
    LVADScopedDescriptor plugIns(::open(LVADPlugInFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string installedVersion = plugIns.Valid() ? InstalledVersion(plugIns.Get()) : "0";
    if (LVADCompareVersions(offeredVersion.c_str(), installedVersion.c_str()) <= 0) {
      return Outcome(LVADInstallOutcome::AlreadyCurrent,
                     "version " + offeredVersion + " is not newer than the installed " + installedVersion, offered);
    }
    LVADLog(LVADLogLevel::Notice, "installing driver version %s over %s", offeredVersion.c_str(),
            installedVersion.c_str());
    return StageAndSwap(bundle.Get(), installedVersion, offered);
  }();

  if (result.eOutcome == LVADInstallOutcome::Installed) {
    // Only once the new bundle is in place: a failed install keeps the legacy driver working.
    RemoveLegacyDriverAndHelper();
    LVADRestartAudioServer();
  } else if (gFirstRequest.exchange(false)) {
    LVADRestartAudioServer();
  }
  return result;
}
