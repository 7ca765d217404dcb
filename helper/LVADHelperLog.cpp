#include "helper/LVADHelperLog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <strings.h>

namespace {

std::atomic<int> gLevel{static_cast<int>(LVADLogLevel::Info)};

constexpr size_t kMaxLineBytes = 1024;

}  // namespace

void LVADSetLogLevel(LVADLogLevel level) { gLevel = static_cast<int>(level); }

LVADLogLevel LVADGetLogLevel() { return static_cast<LVADLogLevel>(gLevel.load()); }

bool LVADLogEnabled(LVADLogLevel level) { return static_cast<int>(level) <= gLevel.load(); }

bool LVADParseLogLevel(const char* text, LVADLogLevel* level) {
  static const struct {
    const char* name;
    LVADLogLevel level;
  } kNames[] = {
      {"error", LVADLogLevel::Error},   {"warning", LVADLogLevel::Warning}, {"notice", LVADLogLevel::Notice},
      {"info", LVADLogLevel::Info},     {"debug", LVADLogLevel::Debug},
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
  int prefix = std::snprintf(line, sizeof line, "<%d>", static_cast<int>(level));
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
