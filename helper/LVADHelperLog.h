// The helper's diagnostic lines: one line per call on standard error. When standard error is
// the journal (JOURNAL_STREAM names it, as systemd sets it for a service), each line opens
// with the journal's level prefix ("<3>", "<6>", ...), so that systemd files it at its level;
// on a terminal or in a file the lines are plain.
//
// Lines below the configured level are dropped. Each line goes out in one write(), so lines
// of concurrent callers never interleave. Callable from any thread.
//
// The shell commands the helper runs (RunCommandLineProcess) report here too: their output is
// captured and logged as one line with how the command ended.
#pragma once

enum class LVADLogLevel : int {
  Error = 3,
  Warning = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};

void LVADSetLogLevel(LVADLogLevel level);
LVADLogLevel LVADGetLogLevel();
bool LVADLogEnabled(LVADLogLevel level);

// Parses "error", "warning", "notice", "info", "debug" or a number 3 to 7.
bool LVADParseLogLevel(const char* text, LVADLogLevel* level);

void LVADLog(LVADLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when standard error is the journal's stream (decided once, at the first line).
bool LVADLogToJournal();
