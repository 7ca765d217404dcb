// LFile: static operations on paths, on file and volume properties and on the well-known
// folders of the user, the program and the system.
//
// A path is NUL-terminated UTF-8 in a caller-owned buffer of kLFilePathSize bytes. Every
// operation that writes a path writes at most kLFilePathMaxLength bytes and a terminator;
// longer results are cut, never in the middle of a UTF-8 sequence. Both '/' and '\\' are read
// as separators; '/' is the one written. An extension is the text from the last '.' after the
// last separator, the '.' included.
//
// The path operations keep no state and may run on any thread. The folder lookups read the
// environment (HOME and the XDG variables) and may create the folders they name; they are
// safe to call concurrently as long as nobody changes the environment meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/LStringList.h"

inline constexpr size_t kLFilePathSize = 260;
inline constexpr size_t kLFilePathMaxLength = kLFilePathSize - 1;

// The maker's folder inside the shared data folder.
inline constexpr const char* kLFileMakerFolderName = "Tarvel Software";

// Codes of LFileOrFolderNameValidate.
enum LFileNameValidation : int {
  kLFileNameValid = 0,
  kLFileNameEmpty = 1,
  kLFileNameTooLong = 2,
  kLFileNameEndsWithSpaceOrPeriod = 3,  // never produced here, kept for its message
  kLFileNameStartsWithPeriod = 4,
  kLFileNameControlCharacter = 5,
  kLFileNameSeparatorOrColon = 6,
  kLFileNameReserved = 7,  // never produced here, kept for its message
};

// 1 empty, 2 kLFilePathSize or more bytes, 4 starts with '.', 5 a byte below 0x20,
// 6 one of ':', '\\', '/'; else 0.
int LFileOrFolderNameValidate(const char* name);
// No name is reserved by this platform.
bool LFileNameIsReserved(const char* name);
// ASCII letter or digit.
bool LFileIsLetterOrNumber(char c);
// True when extension equals an entry of the null-terminated list, ignoring ASCII case.
bool LIsFileExtensionInList(const char* const* list, const char* extension);

// The program name used in data-folder names. Each deliverable sets its build-time constant
// at start-up, before any thread asks; the text must stay valid (a constant). Until then the
// name is the executable's short name.
void LSetProgramName(const char* name);
const char* LGetProgramName();

// The paths of the system's recent-documents list that exist and are not folders.
class LFileGetUserRecentFilesData {
public:
  LStringListTemplate<char>& GetFiles() { return lFiles; }
  const LStringListTemplate<char>& GetFiles() const { return lFiles; }
  // A null-terminated list of extensions (with their dots) that callers may use to filter;
  // borrowed, it must outlive this object.
  void SetExtFilters(const char* const* filters) { ppExtFilters = filters; }
  const char* const* GetExtFilters() const { return ppExtFilters; }

private:
  LStringListTemplate<char> lFiles;
  const char* const* ppExtFilters = nullptr;
};

class LFile {
public:
  // --- Joining ---

  // folder (cut to 258 bytes; out may be folder itself), a '/' unless folder is empty or ends
  // in a separator, then name and extension. Returns the bytes written for name + extension.
  static size_t _MakeFilePath(char* out, const char* folder, const char* name,
                              const char* extension);
  // The name is formatted with vsnprintf into kLFilePathSize bytes, then joined to folder.
  static size_t MakeFilePathF(char* out, const char* folder, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Joins after cleaning each part so that the result neither climbs out of the folder nor
  // carries folders inside the name: of folder, what follows its last "." or ".." segment;
  // of name, what follows its last separator; of extension, its last ".xxx" (or what follows
  // its last separator). A last component that would be "." or ".." is dropped.
  static size_t _MakeFilePathSecure(char* out, const char* folder, const char* name,
                                    const char* extension);
  // folder/name.ext, or the first of folder/name_0.ext, folder/name_1.ext, ... that does not
  // exist; empty when the counted names no longer fit in a path. Returns out.
  static char* MakeUniqueOrderedFilePath(char* out, const char* folder, const char* name,
                                         const char* extension);
  // relative resolved against base ("./" skipped, "../" removing base's last component);
  // an absolute relative (leading separator, or a ':' in its first component) is taken as is.
  static size_t MakeAbsoluteFilePath(char* out, const char* base, const char* relative,
                                     const char* extension);
  // Replaces path's extension (a '.' at index 0 does not start one) or appends extension.
  // Returns the new length.
  static size_t _ApplyNewFileExtension(char* out, const char* path, const char* extension);

  // --- Splitting (each writes into kLFilePathSize bytes) ---

  // Up to the last separator; "/" when that is the only, leading one; empty without one.
  static void _GetFolderFromPath(char* out, const char* path);
  static void _GetFileFromPath(char* out, const char* path);
  // The file part without its extension; a leading '.' is part of the name.
  static void _GetFileNameFromPath(char* out, const char* path);
  // The extension with its '.'; returns its length, or -1 (out empty) when there is none.
  static int _GetFileExtensionFromPath(char* out, const char* path);
  // The first component: "/Users" of "/Users/x/y", "C:" of "C:\dir".
  static void _GetBaseFolderFromPath(char* out, const char* path);
  // The mount point of the volume holding path; without one "X:\" for a drive-letter path,
  // "/" for an absolute path, else empty.
  static void GetHumanReadableDriveFromPath(char* out, const char* path);

  // --- Relating ---

  // True when path lies inside base; out is then the rest after base and one separator.
  static bool GetRelativePathFromAbsolutePath(char* out, const char* base, const char* path);
  // "../" for each folder of fromFolder below the common part, then the rest of toPath.
  static bool MakeRelativeFilePath(char* out, const char* fromFolder, const char* toPath);
  // The same with the common part taken character by character.
  static bool MakeRelativeFolder(char* out, const char* fromFolder, const char* toFolder);

  // --- Checking and cleaning names ---

  // message (kLFilePathSize bytes, may be null) receives "" or the failure's text.
  static bool IsFileValid(const char* name, char* message);
  static bool IsFolderValid(const char* path, char* message);
  // Drops control bytes, ':', '\\', '/' and leading dots; true when something is left.
  static bool PreprocessName(const char* name, char* out);
  // A backslash before every '`' and '"'.
  static void EscapeFilePath(const char* path, char* out);
  // Shortens path to length UTF-8 characters for display: head, "...", tail.
  static void CompactFilePath(char* out, const char* path, size_t length);

  // --- Existence and properties ---

  static bool TestFileExists(const char* path);
  static bool TestFolderExists(const char* path);
  // The file carries the immutable attribute.
  static bool TestFileLocked(const char* path);
  // Modification time (seconds since 1970) and size; true when both are non-zero.
  static bool GetFileLastWriteAndSize64(const char* path, long& lastWrite,
                                        unsigned long long& size);
  // When the file came into being (its birth time), seconds since 1970.
  static bool GetFileAddedTime(long& added, const char* path);
  static long GetFileAddedTime(const char* path);
  static bool IsNetworkPath(const char* path);
  static bool IsOnLocalDrive(const char* path);
  static bool IsOnExternalDrive(const char* path);
  static bool IsOnRemovableMedia(const char* path);
  // 0: files up to 2 GiB (FAT12/16), 1: up to 4 GiB (FAT32), 2: no such limit known.
  static int GetVolumeFileSizeLimit(const char* path);
  static int GetNumberOfWritableDrives();
  static bool IsRecycleBinEmpty();
  static const char* GetMimeTypeFromFileExtension(const char* extension);

  // --- Size formatting (out needs 32 bytes) ---

  // Truncated binary multiples: "1023 KB", "1 MB".
  static void GetSizeFormattedBytes(uint64_t bytes, char* out);
  // Two decimals from MB on: "1.50 MB".
  static void GetExactSizeFormattedBytes(uint64_t bytes, char* out);

  // --- Special folders (each writes into kLFilePathSize bytes) ---

  static void GetUserFolder(char* out);
  static void GetUserFolderNonSandboxed(char* out);
  static void GetUserMusicFolder(char* out);
  static void GetUserVideoFolder(char* out);
  static void GetUserPicturesFolder(char* out);
  static void GetUserApplicationsFolder(char* out);
  static void GetUserDocumentsFolder(char* out);
  static void GetUserDesktopFolder(char* out);
  static void GetUserDownloadFolder(char* out);
  static void GetUserLibraryFolder(char* out);
  static void GetUserDataFolder(char* out);
  static void GetSharedDataFolder(char* out);
  static void GetTempFolder(char* out);
  static void GetUserDownloadFolderNonSandboxed(char* out);
  static void GetUserVideoFolderNonSandboxed(char* out);
  static void GetUserMusicFolderNonSandboxed(char* out);
  static void GetUserPicturesFolderNonSandboxed(char* out);
  // The program's own data folder (created when missing) and folders inside it.
  static void GetUserDataFolderApp(char* out);
  static void GetUserDataFolderApp(char* out, const char* ignored);
  static void GetUserDataFolderAppSubFolder(const char* name, char* out);
  static void GetSharedDataFolderApp(char* out);
  static void GetSharedDataFolderAppSubFolder(const char* name, char* out);
  static void GetSharedDataFolderAppNoWarn(char* out);
  static void GetApplicationsFolder(char* out);
  static bool GetInstalledApplicationExePath(char* out, const char* bundleName);
  static void GetHelpFolder(char* out);
  static void GetProgramFolderApp(char* out);
  static void GetProgramExecutablePath(char* out);
  static void GetMountedDrivesFolder(char* out);
  static void GetNetworkSharesFolder(char* out);
  static bool GetCurrentDirectory(char* out);
  static bool SetCurrentDirectory(const char* path);
  // An OS reference is the path itself.
  static void GetOSRefForPath(char* out, const char* path);
  static bool GetPathFromOSRef(char* out, const char* ref);
  static void GetUserRecentFiles(LFileGetUserRecentFilesData& data);
};
