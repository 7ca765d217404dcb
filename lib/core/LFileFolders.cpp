// LFile: the user's, the program's and the system's well-known folders.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <CoreFoundation/CoreFoundation.h>

#include "lib/core/LFile.h"
#include "lib/core/LFilePathText.h"
#include "lib/core/LFileSearchPath.h"

namespace {

// Answers where the well-known folders are, writing each path into a caller's buffer of
// kLFilePathSize bytes. User folders come from the platform's search path first and from a name
// below the home folder otherwise. The program's data folders are built on top of these one level
// at a time, and missing levels are created on the way. Bundle and executable paths come from
// CoreFoundation. Creation failures are not reported: the path is still written, so callers find
// out when they use it.
constexpr unsigned kFolderMode = 0777;

// Follows links, so a link to a folder counts as one; any stat failure counts as no folder.
bool IsFolder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The platform's folder for directory, else the home folder joined with fallback, which is
// created when missing.
void GetUserSpecialFolder(char* out, unsigned directory, const char* fallback) {
  // A folder the platform names is returned as it is, without being created here.
  if (LFileSearchPathForDirectory(directory, true, out)) return;
  char home[kLFilePathSize];
  LFileGetHomeDirectory(home);
  LFile::_MakeFilePath(out, home, fallback, "");
  if (!IsFolder(out)) LFileMakeFolderTree(out, kFolderMode);
}

// folder/name, created when missing; opened to all users when created and open is set.
void SubFolder(char* out, const char* folder, const char* name, bool open) {
  // Copying folder first lets a caller pass the same buffer as out and folder.
  char base[kLFilePathSize];
  lfile_detail::CopyPath(base, folder);
  LFile::_MakeFilePath(out, base, name, "");
  // mkdir's mode is cut by the umask, so 0777 becomes 0755 under umask 022, while chmod sets the
  // full 0777. A folder that already exists, or that another process creates first, fails this
  // condition and keeps its mode.
  if (!IsFolder(out) && mkdir(out, kFolderMode) == 0 && open) {
    // A folder just made is empty, so opening it alone opens its whole tree.
    chmod(out, kFolderMode);
  }
}

bool CopyURLPath(CFURLRef url, char* out) {
  // out is a valid string on every path through here, and empty when there is no URL or the path
  // does not fit.
  out[0] = 0;
  if (url == nullptr) return false;
  bool ok = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(out), CFIndex(kLFilePathSize));
  if (!ok) out[0] = 0;
  return ok;
}

}  // namespace

void LFile::GetUserFolder(char* out) { LFileGetHomeDirectory(out); }
void LFile::GetUserFolderNonSandboxed(char* out) { LFileGetPasswordHomeDirectory(out); }

void LFile::GetUserMusicFolder(char* out) { GetUserSpecialFolder(out, kLFileDirMusic, "Music"); }
void LFile::GetUserVideoFolder(char* out) { GetUserSpecialFolder(out, kLFileDirMovies, "Movies"); }
void LFile::GetUserPicturesFolder(char* out) { GetUserSpecialFolder(out, kLFileDirPictures, "Pictures"); }
void LFile::GetUserApplicationsFolder(char* out) { GetUserSpecialFolder(out, kLFileDirApplications, "Applications"); }
void LFile::GetUserDocumentsFolder(char* out) { GetUserSpecialFolder(out, kLFileDirDocuments, "Documents"); }
void LFile::GetUserDesktopFolder(char* out) { GetUserSpecialFolder(out, kLFileDirDesktop, "Desktop"); }
void LFile::GetUserDownloadFolder(char* out) { GetUserSpecialFolder(out, kLFileDirDownloads, "Downloads"); }
void LFile::GetUserLibraryFolder(char* out) { GetUserSpecialFolder(out, kLFileDirLibrary, "Library"); }
void LFile::GetUserDataFolder(char* out) {
  // The fallback has two levels, which is why GetUserSpecialFolder creates a whole tree and not a
  // single folder.
  GetUserSpecialFolder(out, kLFileDirApplicationSupport, "Library/Application Support");
}
void LFile::GetSharedDataFolder(char* out) { GetUserDataFolder(out); }
void LFile::GetTempFolder(char* out) {
  GetUserSpecialFolder(out, kLFileDirCaches, "Library/Caches");
  // GetUserSpecialFolder creates only its own fallback, so a cache folder named by the platform
  // may still be missing at this point.
  if (!IsFolder(out)) LFileMakeFolderTree(out, kFolderMode);
}

namespace {
// Starts from the password database's home folder, asks the platform for no folder of its own and
// creates nothing.
void NonSandboxed(char* out, const char* name) {
  char home[kLFilePathSize];
  LFileGetPasswordHomeDirectory(home);
  LFile::_MakeFilePath(out, home, name, "");
}
}  // namespace

void LFile::GetUserDownloadFolderNonSandboxed(char* out) { NonSandboxed(out, "Downloads"); }
void LFile::GetUserVideoFolderNonSandboxed(char* out) { NonSandboxed(out, "Movies"); }
void LFile::GetUserMusicFolderNonSandboxed(char* out) { NonSandboxed(out, "Music"); }
void LFile::GetUserPicturesFolderNonSandboxed(char* out) { NonSandboxed(out, "Pictures"); }

void LFile::GetUserDataFolderApp(char* out) {
  char data[kLFilePathSize];
  GetUserDataFolder(data);
  SubFolder(out, data, LGetProgramName(), false);
}
// The second argument is ignored; the result is that of the one-argument form.
void LFile::GetUserDataFolderApp(char* out, const char*) { GetUserDataFolderApp(out); }

void LFile::GetUserDataFolderAppSubFolder(const char* name, char* out) {
  char app[kLFilePathSize];
  // Creates the program's folder first, because SubFolder makes one level only.
  GetUserDataFolderApp(app);
  SubFolder(out, app, name, false);
}

void LFile::GetSharedDataFolderApp(char* out) { GetUserDataFolderAppSubFolder("Shared", out); }

void LFile::GetSharedDataFolderAppSubFolder(const char* name, char* out) {
  char shared[kLFilePathSize];
  GetSharedDataFolderApp(shared);
  // Only this last level is opened to all users; the levels above it are requested with open
  // false.
  SubFolder(out, shared, name, true);
}

void LFile::GetSharedDataFolderAppNoWarn(char* out) {
  char data[kLFilePathSize];
  char maker[kLFilePathSize];
  GetUserDataFolder(data);
  // Both the maker folder and the program's folder below it are opened to all users, but only when
  // this call creates them.
  SubFolder(maker, data, kLFileMakerFolderName, true);
  SubFolder(out, maker, LGetProgramName(), true);
}

void LFile::GetApplicationsFolder(char* out) {
  if (!LFileSearchPathForDirectory(kLFileDirApplications, false, out)) {
    std::snprintf(out, kLFilePathSize, "%s", "/Applications");
  }
}

// Prefers a bundle in the user's applications folder and otherwise names the one in the system's.
// The result is the path of the bundle folder itself, not of an executable inside it.
bool LFile::GetInstalledApplicationExePath(char* out, const char* bundleName) {
  char folder[kLFilePathSize];
  char candidate[kLFilePathSize];
  GetUserApplicationsFolder(folder);
  _MakeFilePath(candidate, folder, bundleName, "");
  bool isBundle = false;
  if (IsFolder(candidate)) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(candidate), CFIndex(std::strlen(candidate)), true);
    CFBundleRef bundle = url ? CFBundleCreate(kCFAllocatorDefault, url) : nullptr;
    // A plain folder also yields a bundle object, so the identifier is what decides. It belongs to
    // the bundle and has to be read before the release below.
    isBundle = bundle != nullptr && CFBundleGetIdentifier(bundle) != nullptr;
    // Both objects come from Create calls and are owned here. CFRelease does not accept null,
    // hence the tests.
    if (bundle != nullptr) CFRelease(bundle);
    if (url != nullptr) CFRelease(url);
  }
  if (!isBundle) {
    GetApplicationsFolder(folder);
    _MakeFilePath(candidate, folder, bundleName, "");
  }
  // Copies the whole buffer, so out needs kLFilePathSize bytes. It is filled even when the result
  // is false, and then holds the system path that was tried.
  std::memcpy(out, candidate, kLFilePathSize);
  return TestFileExists(out);
}

void LFile::GetProgramFolderApp(char* out) {
  // A Copy call hands over ownership, so the URL is released once its path has been written out.
  CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle());
  CopyURLPath(url, out);
  if (url != nullptr) CFRelease(url);
}

void LFile::GetHelpFolder(char* out) {
  char bundle[kLFilePathSize];
  GetProgramFolderApp(bundle);
  lfile_detail::PathWriter writer(out);
  writer.Append(bundle);
  writer.Append("/Contents/Resources/help");
}

void LFile::GetProgramExecutablePath(char* out) {
  CFURLRef url = CFBundleCopyExecutableURL(CFBundleGetMainBundle());
  bool found = CopyURLPath(url, out);
  if (url != nullptr) CFRelease(url);
  if (found) return;
  // A program outside a bundle has no executable key; the kernel knows its file.
  LFileGetRunningExecutablePath(out);
}

void LFile::GetMountedDrivesFolder(char* out) { std::snprintf(out, kLFilePathSize, "%s", "/media"); }
void LFile::GetNetworkSharesFolder(char* out) { GetMountedDrivesFolder(out); }

bool LFile::GetCurrentDirectory(char* out) {
  if (getcwd(out, kLFilePathSize) != nullptr) return true;
  // getcwd fails when the path does not fit or the directory has been removed; out then becomes an
  // empty string.
  out[0] = 0;
  return false;
}

bool LFile::SetCurrentDirectory(const char* path) { return path && chdir(path) == 0; }

void LFile::GetOSRefForPath(char* out, const char* path) {
  // The detour through copy lets out and path be the same buffer.
  char copy[kLFilePathSize];
  lfile_detail::CopyPath(copy, path);
  std::memcpy(out, copy, kLFilePathSize);
}

bool LFile::GetPathFromOSRef(char* out, const char* ref) {
  // No sandbox confines this process, so every path it names may be accessed.
  GetOSRefForPath(out, ref);
  return true;
}
