// The platform's answers for the well-known folders LFile names: the home folder, the
// user's standard folders, the data, cache and trash folders, and the running program's own
// file. Internal to the LFile sources; every output is a path buffer of kLFilePathSize bytes.
#pragma once

// The directory numbers LFile asks for.
enum LFileSearchDirectory : unsigned {
  kLFileDirApplications = 1,
  kLFileDirLibrary = 5,
  kLFileDirDocuments = 9,
  kLFileDirDesktop = 12,
  kLFileDirCaches = 13,
  kLFileDirApplicationSupport = 14,
  kLFileDirDownloads = 15,
  kLFileDirMovies = 17,
  kLFileDirMusic = 18,
  kLFileDirPictures = 19,
};

// The folder for directory in the user's (or the local) domain; false when the platform
// has none, and then out is empty.
bool LFileSearchPathForDirectory(unsigned directory, bool userDomain, char* out);
// The current user's home folder.
void LFileGetHomeDirectory(char* out);
// The home folder of the real user from the password database.
void LFileGetPasswordHomeDirectory(char* out);
// The folder whose entries are the trashed files.
void LFileGetTrashFolder(char* out);
// The file of the recent-documents list.
void LFileGetRecentDocumentsFile(char* out);
// The running program's executable file as the kernel knows it; empty when it cannot tell.
void LFileGetRunningExecutablePath(char* out);
// mkdir of each missing level with mode; true when the folder exists afterwards.
bool LFileMakeFolderTree(const char* path, unsigned mode);
