#include "helper/LVADHelperLog.h"

#include "lib/core/LRunCommandLineProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

namespace {

std::atomic<int> gLevel{static_cast<int>(LVADLogLevel::Info)};

constexpr size_t kMaxLineBytes = 1024;

// JOURNAL_STREAM is "device:inode" of the stream systemd connected; it is inherited by
// children whose standard error may be something else, so the descriptor itself must match.
bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// One line per command: how it ended and what it printed, newlines folded.
void LogCommandLine(const char* commandLine, const LCommandLineResult& result) {
  std::string output;
  for (char c : result.sOutput) {
    if (c == '\n' || c == '\r') {
      if (!output.empty() && output.back() != ' ') output += "; ";
    } else {
      output += c;
    }
  }
  while (!output.empty() && (output.back() == ' ' || output.back() == ';')) output.pop_back();
  if (result.bOutputCut) output += " [...]";
  const char* separator = output.empty() ? "" : ": ";
  if (!result.bStarted) {
    LVADLog(LVADLogLevel::Warning, "command \"%s\" could not be started", commandLine);
  } else if (!result.bExited) {
    LVADLog(LVADLogLevel::Warning, "command \"%s\" ended by signal %d%s%s", commandLine, result.nStatus, separator,
            output.c_str());
  } else {
    LVADLog(result.nStatus == 0 ? LVADLogLevel::Info : LVADLogLevel::Notice, "command \"%s\" exited with status %d%s%s",
            commandLine, result.nStatus, separator, output.c_str());
  }
}

// Every program that logs through this file gets its commands' lines here; without it their
// output would reach the log unmarked and without a level.
[[maybe_unused]] const bool gCommandsReported = (LSetCommandLineReporter(&LogCommandLine), true);

}  // namespace

bool LVADLogToJournal() {
  static const bool journal = StandardErrorIsJournal();
  return journal;
}

void LVADSetLogLevel(LVADLogLevel level) { gLevel = static_cast<int>(level); }

LVADLogLevel LVADGetLogLevel() { return static_cast<LVADLogLevel>(gLevel.load()); }

bool LVADLogEnabled(LVADLogLevel level) { return static_cast<int>(level) <= gLevel.load(); }

bool LVADParseLogLevel(const char* text, LVADLogLevel* level) {
  static const struct {
    const char* name;
    LVADLogLevel level;
  } kNames[] = {
      {"error", LVADLogLevel::Error}, {"warning", LVADLogLevel::Warning}, {"notice", LVADLogLevel::Notice},
      {"info", LVADLogLevel::Info},   {"debug", LVADLogLevel::Debug},
  };
  if (text == nullptr) return false;
  for (const auto& entry : kNames) {
    if (strcasecmp(text, entry.name) == 0) {
      *level = entry.level;
      return true;
    }
  }
  if (text[0] >= '3' && text[0] <= '7' && text[1] == '\0') {
    *level = static_cast<LVADLogLevel>(text[0] - '0');
    return true;
  }
  return false;
}

void LVADLog(LVADLogLevel level, const char* format, ...) {
  if (!LVADLogEnabled(level)) return;
  char line[kMaxLineBytes];
  int prefix = LVADLogToJournal() ? std::snprintf(line, sizeof line, "<%d>", static_cast<int>(level)) : 0;
  va_list args;
  va_start(args, format);
  int body = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
  va_end(args);
  size_t length = static_cast<size_t>(prefix) + (body < 0 ? 0 : static_cast<size_t>(body));
  if (length > sizeof line - 2) length = sizeof line - 2;  // cut, but keep the line a line
  // A line break inside the text would start a line without a level; flatten it.
  for (size_t i = static_cast<size_t>(prefix); i < length; ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  line[length++] = '\n';
  int saved = errno;
  for (size_t done = 0; done < length;) {
    ssize_t n = ::write(STDERR_FILENO, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  errno = saved;
}
