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

#include <dirent.h>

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

class LProcessInterface;

class LFile {
public:
  // --- Joining ---

  // folder (cut to 258 bytes; out may be folder itself), a '/' unless folder is empty or ends
  // in a separator, then name and extension. Returns the bytes written for name + extension.
  static size_t _MakeFilePath(char* out, const char* folder, const char* name, const char* extension);
  // The name is formatted with vsnprintf into kLFilePathSize bytes, then joined to folder.
  static size_t MakeFilePathF(char* out, const char* folder, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Joins after cleaning each part so that the result neither climbs out of the folder nor
  // carries folders inside the name: of folder, what follows its last "." or ".." segment;
  // of name, what follows its last separator; of extension, its last ".xxx" (or what follows
  // its last separator). A last component that would be "." or ".." is dropped.
  static size_t _MakeFilePathSecure(char* out, const char* folder, const char* name, const char* extension);
  // folder/name.ext, or the first of folder/name_0.ext, folder/name_1.ext, ... that does not
  // exist; empty when the counted names no longer fit in a path. Returns out.
  static char* MakeUniqueOrderedFilePath(char* out, const char* folder, const char* name, const char* extension);
  // relative resolved against base ("./" skipped, "../" removing base's last component);
  // an absolute relative (leading separator, or a ':' in its first component) is taken as is.
  static size_t MakeAbsoluteFilePath(char* out, const char* base, const char* relative, const char* extension);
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
  static bool GetFileLastWriteAndSize64(const char* path, long& lastWrite, unsigned long long& size);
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
  // --- Sharing tests and error classes (of errno as the last call left it) ---

  // Whether another holder keeps an exclusive open-time lock from us: the file is opened
  // read-only and locked exclusively without waiting; true only when that fails with EAGAIN.
  static bool TestFileShareWriteBlocked(const char* path);
  static bool TestFileShareReadBlocked(const char* path);
  static bool IsErrorSharingViolation();  // EACCES or EAGAIN
  static bool IsErrorAlreadyExists();     // EEXIST
  static bool IsErrorPermissionDenied();  // EACCES
  static bool IsErrorFileNotFound();      // ENOENT

  // Sets the text-encoding extended attribute (UTF-8) on path; false when it cannot be set.
  static bool SetFileAttributeTextEncodingUTF8(const char* path);

  // --- Folder iteration ---

  // Iterates the entries of one folder whose names match a pattern ('*' any run, '?' any one
  // character, compared in lower case). ".", ".." and "__MACOSX..." never match. The entry's
  // name is valid until the next step. Not thread-safe; one owner.
  class FolderIterator {
  public:
    FolderIterator() = default;
    FolderIterator(const char* folder, const char* pattern) { Open(folder, pattern); }
    virtual ~FolderIterator() { Close(); }
    FolderIterator(const FolderIterator&) = delete;
    FolderIterator& operator=(const FolderIterator&) = delete;

    // Closes any iteration, then opens folder and moves to the first matching entry; false
    // when the folder cannot be opened or has no matching entry.
    bool Open(const char* folder, const char* pattern);
    void Close();
    // True while an entry is current.
    bool IsValid() const { return pEntry != nullptr; }
    const char* GetFileName() const { return pEntry != nullptr ? pEntry->d_name : ""; }
    const char* GetFolder() const { return szFolder; }
    // Moves to the next matching entry; false at the end.
    bool Next();
    // folder/name of the current entry into kLFilePathSize bytes.
    void GetFilePath(char* out) const;
    // The open folder's descriptor (for *at calls on the current entry), or -1.
    int GetFolderDescriptor() const;
    // The current entry is a folder itself (a link to one is not).
    bool IsFolder() const;
    bool IsSymbolicLink() const;

    static bool IsDotFolderOrMetadata(const char* name);
    // The matching rule, on its own.
    static bool MatchPattern(const char* pattern, const char* name);

  protected:
    virtual bool _Matches(const char* name) const;
    // Reads the next raw entry; at the end closes the folder.
    bool _GetNextFile();

    char szPattern[kLFilePathSize] = {};

  private:
    bool AdvanceToMatch();

    DIR* pDir = nullptr;
    struct dirent* pEntry = nullptr;
    char szFolder[kLFilePathSize] = {};
  };

  // Accepts every name ("." and ".." included: callers skip them). Opened on a regular file,
  // it iterates that file's folder with the file's name as the pattern.
  class FolderIteratorAllFiles : public FolderIterator {
  public:
    FolderIteratorAllFiles() = default;
    explicit FolderIteratorAllFiles(const char* path) { OpenPath(path); }
    bool OpenPath(const char* path);

  protected:
    bool _Matches(const char* name) const override;

  private:
    bool bSingleFile = false;
  };

  // --- Folder trees ---
  //
  // Every walk opens each folder relative to its parent's descriptor without following
  // symbolic links, so that a link inside a tree is treated as an entry of its own (removed,
  // copied or measured as a link) and never leads outside the tree or round in a loop. Walks
  // stop at kLFileTreeMaxDepth levels.

  static constexpr int kLFileTreeMaxDepth = 256;

  // Creates missing parents, then path (mode 0777 less the umask); true only when path itself
  // was created here.
  static bool CreateFolderTree(const char* path);
  // Copies a file (data, mode, times, extended attributes; a link as a link) to destination,
  // replacing it atomically: the copy is written beside it, synced and renamed over it. True
  // only when everything arrived.
  static bool CopyFile(const char* source, const char* destination);
  // Copies the folder's contents into destination (created when missing); true when every
  // entry was copied.
  static bool CopyFolderFiles(const char* source, const char* destination);
  // Mode 0777 on path and, for a folder, on everything inside; links are left as they are.
  static bool SetFolderSecurityAllAccess(const char* path);
  static bool DeleteFolderTree(const char* path);
  // The same, clearing the immutable and append-only flags of each file first.
  static bool DeleteFolderTreeAlways(const char* path);
  // The same, retrying the last rmdir while it fails with EBUSY, for about timeoutMs.
  static bool DeleteFolderTree(const char* path, unsigned timeoutMs);
  // Deletes the files directly inside path, then the folder (which fails while sub-folders
  // remain).
  static bool DeleteFolderAndFiles(const char* path);
  // Deletes the entries of folder matching pattern that came into being more than days ago
  // (by birth time; by modification time where the file system records no birth time).
  static void DeleteOldFiles(const char* folder, const char* pattern, int days);
  static uint64_t GetFolderSizeBytes(const char* path, bool recursive);

  // With progress and stop (0 done, 1 stopped, 2 failed): deletes the files of folder not
  // changed within the last ageSeconds and, recursively, its sub-folders' contents.
  static int DeleteFolderContents(LProcessInterface& process, const char* folder, long ageSeconds);
  // DeleteFolderContents, then removes folder itself.
  static int DeleteFolderTree(LProcessInterface& process, const char* folder, long ageSeconds);
};
