// Showing files and folders to the user and making URLs from text.
//
// On Linux a folder is shown with the desktop's opener ("xdg-open"), started with an argument
// vector (never through a shell), so a path is only ever a path. File managers cannot be told
// which entries to select this way: the folder is shown, and the selection is the user's.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// The program that opens a folder or address in the user's desktop.
inline constexpr const char* kLWorkspaceOpener = "xdg-open";

// Starts the opener with argv (argv[0] is the program); true when it ran and succeeded.
using LWorkspaceLauncher = bool (*)(const char* const* argv);
// Replaces how the opener is started (tests); null restores the default.
void LSetWorkspaceLauncher(LWorkspaceLauncher launcher);

// Shows path's folder (or the folder itself); the user's Documents folder for an empty path.
bool LRevealInFinder(const char* path);
bool LOpenFolder(const char* path);
bool LOpenFolderSelected(const char* path);
// Shows folder when any of the names exists in it; otherwise as LRevealInFinder(folder).
bool LOpenFolderAndSelectItems(const char* folder, const char** names, unsigned long count);
// There is no address book application here: false.
bool LOpenAddressBook();
// A URL from the text, or from its percent-escaped form; null for null text or when neither
// is a URL. The caller releases it.
CFURLRef LCreateNSURL(const char* text);
