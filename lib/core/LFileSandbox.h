// The file layer's sandbox helpers: whether a path lies in the sandbox home (the user's home
// folder) and where a path inside it really leads.
//
// Paths are compared by whole '/'-separated components and case-sensitively, as the file
// system compares them: "/home/a/Music" contains "/home/a/Music/x" but not "/home/a/MusicX"
// nor "/home/a/music/x". Repeated and trailing '/' do not matter.
#pragma once

class LFileSandbox {
public:
  // True when path is folder or lies below it.
  static bool IsPathWithin(const char* path, const char* folder);
  // True when path lies in the home folder.
  static bool IsPathInSandbox(const char* path);
  // When path leads outside the home folder, out (kLFilePathSize bytes) receives where it
  // leads and the result is true: for an existing path its real path; for a missing one the
  // first symbolic link among its components after the home folder, resolved, joined with
  // the rest of path. Otherwise out is empty and the result false.
  static bool MakeNonSandboxedFilePath(char* out, const char* path);
};
