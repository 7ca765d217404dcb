// Bundle paths and command-line splitting.
#include "lib/core/LSystemBundle.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/core/LCharSetUTF.h"
#include "lib/core/LFile.h"

namespace {

constexpr const char* kLBundleExecutableFolder = "/Contents/MacOS";

// The bundle folder of the running program, or false when it runs outside one.
bool MainBundleFolder(char* out) {
  char exe[kLFilePathSize];
  char folder[kLFilePathSize];
  LFile::GetProgramExecutablePath(exe);
  LFile::_GetFolderFromPath(folder, exe);
  size_t length = std::strlen(folder);
  size_t suffix = std::strlen(kLBundleExecutableFolder);
  // The folder must end in the suffix and have something in front of it.
  // "/Apps/Name.app/Contents/MacOS" passes and is cut to "/Apps/Name.app" below. The match is made
  // at the very end of the text, so a trailing slash would make it fail.
  if (length <= suffix || std::strcmp(folder + length - suffix, kLBundleExecutableFolder) != 0) {
    return false;
  }
  folder[length - suffix] = 0;
  std::snprintf(out, kLFilePathSize, "%s", folder);
  return true;
}

}  // namespace

bool LIsApplicationBundled() {
  char bundle[kLFilePathSize];
  return MainBundleFolder(bundle);
}

void LGetInstalledApplicationResourcesFolder(char* out, unsigned long size) {
  if (out == nullptr || size == 0) return;
  out[0] = 0;
  char bundle[kLFilePathSize];
  if (!MainBundleFolder(bundle)) return;
  std::string folder = std::string(bundle) + "/Contents/Resources";
  // Strictly less leaves room for the terminator. A path that does not fit leaves out empty, so a
  // caller does not get a cut path.
  if (folder.size() < size) std::memcpy(out, folder.c_str(), folder.size() + 1);
}

void LGetInstalledApplicationLXAResourcesFolder(char* out) {
  char folder[kLFilePathSize];
  LGetInstalledApplicationResourcesFolder(folder, sizeof folder);
  out[0] = 0;
  if (folder[0] != 0) LFile::_MakeFilePath(out, folder, "resources", "");
}

bool LIsDotAppFile(const char* path) {
  char extension[kLFilePathSize];
  // The comparison includes the dot and respects case, so "Name.APP" does not count.
  return path != nullptr && LFile::_GetFileExtensionFromPath(extension, path) > 0 &&
         std::strcmp(extension, ".app") == 0;
}

// out is cleared before appPath is read, so the two must not share a buffer. Subfolders are
// skipped, and the first plain file the iterator yields wins.
void LExpandDotAppToPointToExecutable(char* out, const char* appPath) {
  out[0] = 0;
  if (appPath == nullptr) return;
  char folder[kLFilePathSize];
  std::snprintf(folder, sizeof folder, "%s/Contents/MacOS", appPath);
  for (LFile::FolderIterator it(folder, "*"); it.IsValid(); it.Next()) {
    if (!it.IsFolder()) {
      it.GetFilePath(out);
      return;
    }
  }
}

void LGetApplicationPath(const char* bundleName, char* out) {
  // The bundle path gets a buffer of its own because the expansion clears out before it reads its
  // input.
  char path[kLFilePathSize];
  out[0] = 0;
  if (!LFile::GetInstalledApplicationExePath(path, bundleName)) return;
  if (LIsDotAppFile(path)) LExpandDotAppToPointToExecutable(out, path);
}

bool LIsApplicationInstalled(const char* bundleName) {
  char path[kLFilePathSize];
  return LFile::GetInstalledApplicationExePath(path, bundleName);
}

// Both outputs are reset first, so commandLine must not point into either. For "tool -x" exe
// becomes "tool" and args "-x". With an opening quote the search is for the closing one, so spaces
// inside the path survive; if it is missing, all the remaining text is the executable and args
// stays empty.
bool LSplitExecutableAndArguments(char* exe, LStringLongTemplate<char>& args, const char* commandLine) {
  exe[0] = 0;
  args.Assign("");
  if (commandLine == nullptr || commandLine[0] == 0) return false;
  const char* start = commandLine;
  char end = ' ';
  if (*start == '"') {
    ++start;
    end = '"';
  }
  const char* stop = std::strchr(start, end);
  size_t length = stop != nullptr ? size_t(stop - start) : std::strlen(start);
  // commandLine is read-only and cannot be cut in place, so the copy supplies the terminator that
  // utf8strlcpy needs.
  std::string executable(start, length);
  utf8strlcpy(exe, executable.c_str(), kLFilePathSize);
  if (stop != nullptr && stop[1] != 0) args.Assign(stop + 1);
  return true;
}
