// Running one shell command line, and running one program without a shell.
//
// A command line's output can be captured for a log: its standard output and standard error
// together, bounded, with how it ended. A process-wide reporter, when set, receives every line
// that RunCommandLineProcess runs with its result, so that a program can give each command it
// runs one log line of its own instead of letting the command's text reach its log unmarked.
#pragma once

#include <cstddef>
#include <string>

// Output kept of one command; the rest is read and dropped, so that the command never blocks
// on a full pipe.
inline constexpr size_t kLCommandOutputMaxBytes = 2048;

struct LCommandLineResult {
  bool bStarted = false;    // the shell was started
  bool bExited = false;     // it ended by exit (otherwise by a signal)
  int nStatus = -1;         // the exit status, or the signal's number
  std::string sOutput;      // standard output and error as they came, at most kLCommandOutputMaxBytes
  bool bOutputCut = false;  // there was more

  bool Succeeded() const { return bStarted && bExited && nStatus == 0; }
};

// Runs commandLine through the shell (system) and answers true exactly when the shell ended
// normally with status 0. The command line must be built from fixed texts: nothing received
// from outside may reach it. With a reporter set, the output is captured and handed to it
// instead of going to this process's standard output and error.
bool RunCommandLineProcess(const char* commandLine);

// Runs commandLine through "/bin/sh -c" with standard input from /dev/null and captures its
// output. Waits for the shell, not for programs it left running in the background.
LCommandLineResult LRunCommandLineCaptured(const char* commandLine);

// Called on the thread that ran the command, after it ended. Null: no reporter.
using LCommandLineReporter = void (*)(const char* commandLine, const LCommandLineResult& result);
void LSetCommandLineReporter(LCommandLineReporter reporter);

// Runs the program at the absolute path program with the null-terminated argument vector
// argv (argv[0] included) and waits for it; true when it ended normally with status 0. No
// shell sees the arguments, so they may hold any path.
bool LRunProgramAndWait(const char* program, const char* const* argv);
