// Application bundles ("Name.app/Contents/MacOS/executable") and command lines.
#pragma once

#include <cstddef>

#include "lib/core/LString.h"

// The running program lives in a bundle's Contents/MacOS folder.
bool LIsApplicationBundled();
// The bundle's Contents/Resources folder as an absolute path, or empty.
void LGetInstalledApplicationResourcesFolder(char* out, unsigned long size);
// That folder joined with "resources" (260 bytes).
void LGetInstalledApplicationLXAResourcesFolder(char* out);
// The path's extension is exactly ".app".
bool LIsDotAppFile(const char* path);
// The first file in appPath/Contents/MacOS, as a path; empty when there is none.
void LExpandDotAppToPointToExecutable(char* out, const char* appPath);
// The installed application's executable, or empty.
void LGetApplicationPath(const char* bundleName, char* out);
bool LIsApplicationInstalled(const char* bundleName);
// Splits a command line into the executable (quoted, or up to the first space; cut to 259
// characters; exe holds 260 bytes) and the rest. False for an empty command line.
bool LSplitExecutableAndArguments(char* exe, LStringLongTemplate<char>& args, const char* commandLine);
