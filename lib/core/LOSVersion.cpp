#include "lib/core/LOSVersion.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/core/LFile.h"
#include "lib/core/LOSVersionSystem.h"
#include "lib/core/LRunCommandLineProcess.h"

namespace {

// The cache: major, minor and patch (each cut to 8 bits, as callers get them) packed into one
// word, so that no reader sees parts of two different answers, with a flag for "filled".
// Filling takes a lock, so only one caller runs the copy; readers of a filled cache take none.
constexpr uint32_t kFilled = 1u << 24;
std::atomic<uint32_t> gLOSVersion{0};
std::mutex gLOSFillLock;

LOSVersionSource gLOSSource;

constexpr int kSupportedMajor = 14;
constexpr int kSupportedMinor = 6;
constexpr size_t kComponentMax = 259;
// Release files are a few hundred bytes; anything far larger is not one.
constexpr size_t kOSReleaseMax = 64 * 1024;

// The next '.'-separated component of text (at most kComponentMax bytes), advancing text.
std::string NextComponent(const char*& text) {
  const char* end = std::strchr(text, '.');
  size_t n = end ? size_t(end - text) : std::strlen(text);
  std::string component(text, n < kComponentMax ? n : kComponentMax);
  text += n;
  if (*text == '.') ++text;
  return component;
}

bool KernelRelease(std::string& release) {
  if (gLOSSource.pKernelRelease != nullptr) {
    release = gLOSSource.pKernelRelease;
    return true;
  }
  struct utsname name;
  if (uname(&name) != 0) return false;
  release = name.release;
  return true;
}

const char* OSReleasePath() {
  if (gLOSSource.pOSReleasePath != nullptr) return gLOSSource.pOSReleasePath;
  return LOSSystemReleaseFilePath();
}

// Copies the release file into the library's temporary folder with /bin/cp and reads
// the copy, which is then removed.
bool ReadOSReleaseThroughCopy(std::string& text) {
  char folder[kLFilePathSize];
  char copy[kLFilePathSize];
  LFile::GetTempFolder(folder);
  LFile::_MakeFilePath(copy, folder, "0XXXXXX", "");
  int fd = mkstemps(copy, 0);
  if (fd < 0) return false;
  // The copy stays private to this user (mode 0600): the version is read back from it.
  close(fd);

  const char* argv[] = {"cp", OSReleasePath(), copy, nullptr};
  bool copied = LRunProgramAndWait("/bin/cp", argv);
  bool read = false;
  if (copied) {
    int in = open(copy, O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(in, buffer, sizeof buffer)) > 0 && text.size() < kOSReleaseMax) {
        text.append(buffer, size_t(n));
      }
      read = n == 0;
      close(in);
    }
  }
  unlink(copy);
  return read;
}

void Store(int major, int minor, int patch) {
  // The cache counts as filled once its major version is 1 or more.
  uint32_t packed = (uint32_t(major) & 0xFF) << 16 | (uint32_t(minor) & 0xFF) << 8 | (uint32_t(patch) & 0xFF);
  gLOSVersion.store(major >= 1 ? packed | kFilled : packed, std::memory_order_release);
}

void FillCache() {
  if (gLOSVersion.load(std::memory_order_acquire) & kFilled) return;
  std::lock_guard<std::mutex> lock(gLOSFillLock);
  if (gLOSVersion.load(std::memory_order_acquire) & kFilled) return;

  // The kernel release is the answer when the product version cannot be read; storing it
  // means a failed read is not repeated by later calls.
  int kernelMajor = 0, kernelMinor = 0, kernelPatch = 0;
  std::string release;
  bool haveKernel =
      KernelRelease(release) && _LParseVersionText(release.c_str(), kernelMajor, kernelMinor, kernelPatch);

  std::string osRelease;
  char versionID[kLFilePathSize];
  int major = 0, minor = 0, patch = 0;
  if (ReadOSReleaseThroughCopy(osRelease) && _LFindOSReleaseVersionID(osRelease.c_str(), versionID, sizeof versionID) &&
      _LParseVersionText(versionID, major, minor, patch)) {
    Store(major, minor, patch);
  } else if (haveKernel) {
    Store(kernelMajor, kernelMinor, kernelPatch);
  }
}

}  // namespace

bool _LParseVersionText(const char* text, int& major, int& minor, int& patch) {
  if (text == nullptr) return false;
  const char* p = text;
  std::string first = NextComponent(p);
  if (first.empty()) return false;
  std::string second = NextComponent(p);
  std::string third = NextComponent(p);
  major = std::atoi(first.c_str());
  if (second.empty()) {
    minor = patch = 0;
  } else {
    minor = std::atoi(second.c_str());
    patch = third.empty() ? 0 : std::atoi(third.c_str());
  }
  return true;
}

bool _LFindOSReleaseVersionID(const char* text, char* out, unsigned long size) {
  if (text == nullptr || out == nullptr || size == 0) return false;
  out[0] = 0;
  static constexpr char kKey[] = "VERSION_ID=";
  bool found = false;
  for (const char* line = text; *line != 0;) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    const char* p = line;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (size_t(end - p) >= sizeof kKey - 1 && std::strncmp(p, kKey, sizeof kKey - 1) == 0) {
      // Shell-style value: "double quoted" (with \-escapes), 'single quoted' or bare.
      p += sizeof kKey - 1;
      std::string value;
      char quote = (*p == '"' || *p == '\'') ? *p++ : 0;
      for (; p < end; ++p) {
        if (quote == 0 && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '#')) break;
        if (quote != 0 && *p == quote) break;
        if (quote == '"' && *p == '\\' && p + 1 < end) ++p;
        value.push_back(*p);
      }
      // A later assignment wins, as when the file is sourced.
      std::snprintf(out, size, "%s", value.c_str());
      found = !value.empty();
    }
    line = *end ? end + 1 : end;
  }
  return found;
}

void _LSetOSVersionSource(const LOSVersionSource* source) {
  std::lock_guard<std::mutex> lock(gLOSFillLock);
  gLOSSource = source ? *source : LOSVersionSource{};
  gLOSVersion.store(0, std::memory_order_release);
}

void LGetOSVersion(unsigned char& major, unsigned char& minor, unsigned char& patch) {
  FillCache();
  uint32_t packed = gLOSVersion.load(std::memory_order_acquire);
  major = static_cast<unsigned char>(packed >> 16);
  minor = static_cast<unsigned char>(packed >> 8);
  patch = static_cast<unsigned char>(packed);
}

void LGetOSVersion(unsigned char& major, unsigned char& minor) {
  unsigned char patch = 0;
  LGetOSVersion(major, minor, patch);
}

const char* LGetOSLatestSupported() { return "14.6"; }

bool IsOSLaterThanSupported() {
  unsigned char major = 0, minor = 0;
  LGetOSVersion(major, minor);
  return major > kSupportedMajor || (major == kSupportedMajor && minor > kSupportedMinor);
}
