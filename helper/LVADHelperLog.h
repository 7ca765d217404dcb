// The helper's diagnostic lines: one line per call on standard error, opened with the
// journal's level prefix ("<3>", "<6>", ...), so that systemd files each line at its level
// and a terminal shows the same text.
//
// Lines below the configured level are dropped. Each line goes out in one write(), so lines
// of concurrent callers never interleave. Callable from any thread.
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
