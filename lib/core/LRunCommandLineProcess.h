// Running one shell command line, and running one program without a shell.
#pragma once

// Runs commandLine through the shell (system) and answers true exactly when the shell ended
// normally with status 0. The command line must be built from fixed texts: nothing received
// from outside may reach it.
bool RunCommandLineProcess(const char* commandLine);

// Runs the program at the absolute path program with the null-terminated argument vector
// argv (argv[0] included) and waits for it; true when it ended normally with status 0. No
// shell sees the arguments, so they may hold any path.
bool LRunProgramAndWait(const char* program, const char* const* argv);
