// Start-up of a command-line program: the kept argument list, the locale and the open-file
// limit.
//
// gargc and gargv are filled once at start-up, before other threads run, and read freely
// afterwards; LRemoveCommandLineArgument also belongs to that single-threaded start.
#pragma once

#include <cstddef>

// The soft open-file limit set at start-up.
inline constexpr unsigned long kLMaximumOpenFiles = 1024;
// Longest locale identifier taken from the environment ("en_US").
inline constexpr size_t kLLocaleIdentifierLength = 5;

extern int gargc;
extern char** gargv;

// Registers the calling thread as "MAIN" for diagnostics, keeps the arguments, sets the
// locale and the open-file limit. The file-creation mask is left as the user set it.
bool LUnixAppInitCommon(int argc, char** argv);
// Keeps argv (the strings are not copied) without a "-psn..." argv[1]; null-terminated,
// allocated with new[]; gargc is the number kept. Replaces (and frees) an earlier list.
char** LUnixAppCopyCommandLineArguments(int argc, char** argv);
// Removes entry index; an index outside the list changes nothing. Returns the new count.
int LRemoveCommandLineArgument(int index);
// out (260 bytes) gets the argument after the first one equal to name, searched from the
// second to the last but one; empty when there are fewer than 3 arguments or no match.
void LGetCommandLineArgumentValue(const char* name, char* out);
// The soft open-file limit becomes kLMaximumOpenFiles (never above the hard limit).
bool LSetMaximumNumberOfOpenFiles();
// Sets the C library's locale once from the user's; later calls return the stored result.
const char* LUnixAppSetupLocale();
