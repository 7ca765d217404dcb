// The typed accessors of the profile files and their text forms.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/LFile.h"
#include "lib/settings/LProfile.h"

namespace {

// The stored text, or empty when missing.
void Get(const char* path, const char* section, const char* key, char* out) {
  // The result is ignored because out is filled even on failure, with the empty fallback. It must
  // hold kLFilePathSize bytes.
  LProfileGetString(path, section, key, "", out);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits from *p on, saturating at limit; moves p past them.
uint64_t Digits(const char*& p, uint64_t limit) {
  uint64_t value = 0;
  for (; IsDigit(*p); ++p) {
    unsigned d = unsigned(*p - '0');
    // The test comes before the multiplication, which therefore never passes limit. For INT64_MAX,
    // 922337203685477580 followed by 7 still fits exactly, while a following 8 saturates. Once at
    // limit the value stays there, and the remaining digits are still consumed.
    value = value > (limit - d) / 10 ? limit : value * 10 + d;
  }
  return value;
}

}  // namespace

// The fallback is for null or empty text only: "abc" has no digits and gives 0, and "12abc" gives
// 12.
int64_t LProfileParseInt64(const char* text, int64_t fallback) {
  if (text == nullptr || text[0] == 0) return fallback;
  const char* p = text;
  while (*p != 0 && static_cast<unsigned char>(*p) <= ' ') ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Limiting the magnitude to INT64_MAX keeps the negation in range, so the lowest result is
  // -INT64_MAX.
  int64_t magnitude = int64_t(Digits(p, uint64_t(INT64_MAX)));
  return negative ? -magnitude : magnitude;
}

void LProfileFormatDuration(char* out, unsigned size, int64_t ms) {
  // The magnitude in unsigned arithmetic: negating the smallest value is undefined.
  uint64_t magnitude = ms < 0 ? uint64_t(0) - uint64_t(ms) : uint64_t(ms);
  // The sign is printed apart because the hours may be 0: -1500 becomes "-0:00:01.500". Hours are
  // not wrapped into days; 3723004 splits into 1, 2, 3 and 4 and gives "1:02:03.004".
  std::snprintf(out, size, "%s%" PRIu64 ":%.2d:%.2d.%.3d", ms < 0 ? "-" : "", magnitude / 3600000,
                int(magnitude / 60000 % 60), int(magnitude / 1000 % 60), int(magnitude % 1000));
}

int64_t LProfileParseDuration(const char* text, int64_t fallback) {
  if (text == nullptr || text[0] == 0) return fallback;
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  constexpr uint64_t kMax = uint64_t(INT64_MAX);
  uint64_t fields[4] = {};  // hours, minutes, seconds, milliseconds
  const char separators[3] = {':', ':', '.'};
  fields[0] = Digits(p, kMax);
  // Fields fill from the left and stop at the first unexpected character, so "2" is two hours and
  // "1:30" is 1 * 3600000 + 30 * 60000 = 5400000 ms. Fields not reached stay 0.
  for (int i = 0; i < 3 && *p == separators[i]; ++i) {
    ++p;
    fields[i + 1] = Digits(p, kMax);
  }
  uint64_t total = fields[3];
  const uint64_t scale[3] = {3600000, 60000, 1000};
  for (int i = 0; i < 3; ++i) {
    // Dividing the limit first finds an overflow without causing one. Both part and total stay at
    // most kMax, so kMax - part cannot wrap and the final negation is defined.
    uint64_t part = fields[i] > kMax / scale[i] ? kMax : fields[i] * scale[i];
    total = total > kMax - part ? kMax : total + part;
  }
  return negative ? -int64_t(total) : int64_t(total);
}

void LProfileFormatDecibels(char* out, unsigned size, int8_t level) {
  if (level == INT8_MIN) {
    std::snprintf(out, size, "--dB");
  } else {
    std::snprintf(out, size, "%ddB", int(level));
  }
}

int8_t LProfileParseDecibels(const char* text, int8_t fallback) {
  if (text == nullptr || text[0] == 0) return fallback;
  int value = 0;
  bool negative = false;
  for (const char* p = text; *p != 0; ++p) {
    if (IsDigit(*p)) {
      // Stops growing once the value has reached 1000, so a long run of digits cannot overflow the
      // int; "300dB" gives 300 and is clamped to 127 below.
      if (value < 1000) value = value * 10 + (*p - '0');
    } else if (*p == '-') {
      // A second '-' is the "--dB" of the lowest level.
      if (negative) value = 127;
      negative = true;
    } else {
      break;
    }
  }
  if (value > 127) value = 127;
  return int8_t(negative ? -value : value);
}

// A stored empty value reads like a missing key here, as Get gives empty text for both.
int64_t LProfileGetInt64(const char* path, const char* section, const char* key, int64_t fallback) {
  char text[kLFilePathSize];
  Get(path, section, key, text);
  return LProfileParseInt64(text, fallback);
}

bool LProfileSetInt64(const char* path, const char* section, const char* key, int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return LProfileSetString(path, section, key, text);
}

int LProfileGetInt(const char* path, const char* section, const char* key, int fallback) {
  char text[kLFilePathSize];
  Get(path, section, key, text);
  if (text[0] == 0) return fallback;
  long value = std::strtol(text, nullptr, 10);
  // long can be wider than int, so the value is clamped and not truncated. Text without a number
  // gives 0 from strtol.
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value);
}

bool LProfileSetInt(const char* path, const char* section, const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return LProfileSetString(path, section, key, text);
}

bool LProfileGetBool(const char* path, const char* section, const char* key, bool fallback) {
  char text[kLFilePathSize];
  // The fallback goes in as text, so one test serves both cases. Only a first letter 't' counts as
  // true: "True" and "1" read as false.
  LProfileGetString(path, section, key, fallback ? "true" : "false", text);
  return text[0] == 't';
}

bool LProfileSetBool(const char* path, const char* section, const char* key, bool value) {
  return LProfileSetString(path, section, key, value ? "true" : "false");
}

int LProfileGetTimeOfDay(const char* path, const char* section, const char* key, int fallback) {
  char text[kLFilePathSize];
  Get(path, section, key, text);
  if (text[0] == 0) return fallback;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  // Parts that are absent stay 0, so "7:30" gives 27000. Text that does not start with a number
  // gives 0, not the fallback.
  if (std::sscanf(text, "%d:%d:%d", &hours, &minutes, &seconds) < 1) return 0;
  // Bounded before the arithmetic, which would otherwise overflow on hostile text.
  if (hours < 0 || hours > 1000000 || minutes < 0 || minutes > 1000000 || seconds < 0 || seconds > 1000000) {
    return fallback;
  }
  return hours * 3600 + minutes * 60 + seconds;
}

bool LProfileSetTimeOfDay(const char* path, const char* section, const char* key, int seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return LProfileSetString(path, section, key, text);
}

int8_t LProfileGetDecibels(const char* path, const char* section, const char* key, int8_t fallback) {
  char text[kLFilePathSize];
  Get(path, section, key, text);
  return LProfileParseDecibels(text, fallback);
}

bool LProfileSetDecibels(const char* path, const char* section, const char* key, int8_t level) {
  char text[16];
  LProfileFormatDecibels(text, sizeof text, level);
  return LProfileSetString(path, section, key, text);
}

int64_t LProfileGetDuration(const char* path, const char* section, const char* key, int64_t fallback) {
  char text[kLFilePathSize];
  Get(path, section, key, text);
  return LProfileParseDuration(text, fallback);
}

bool LProfileSetDuration(const char* path, const char* section, const char* key, int64_t ms) {
  char text[48];
  LProfileFormatDuration(text, sizeof text, ms);
  return LProfileSetString(path, section, key, text);
}

// The key is name followed by "count", so "file" uses "filecount"; LProfileSetCount must build it
// the same way.
int LProfileGetCount(const char* path, const char* section, const char* name) {
  char key[kLFilePathSize];
  std::snprintf(key, sizeof key, "%scount", name != nullptr ? name : "");
  return LProfileGetInt(path, section, key, 0);
}

bool LProfileSetCount(const char* path, const char* section, const char* name, int count) {
  char key[kLFilePathSize];
  std::snprintf(key, sizeof key, "%scount", name != nullptr ? name : "");
  return LProfileSetInt(path, section, key, count);
}

int LProfileIncrementCount(const char* path, const char* section, const char* name) {
  int count = LProfileGetCount(path, section, name);
  // At INT_MAX the count stays, since adding 1 would overflow. The result of the write is dropped:
  // the caller gets the old count either way.
  LProfileSetCount(path, section, name, count == INT_MAX ? count : count + 1);
  return count;
}

bool LProfileMoveIndexedKey(const char* path, const char* section, const char* prefix, const char* suffix, int from,
                            int to) {
  char oldKey[kLFilePathSize];
  char newKey[kLFilePathSize];
  std::snprintf(oldKey, sizeof oldKey, "%s%d%s", prefix != nullptr ? prefix : "", from,
                suffix != nullptr ? suffix : "");
  std::snprintf(newKey, sizeof newKey, "%s%d%s", prefix != nullptr ? prefix : "", to, suffix != nullptr ? suffix : "");
  // Without this return, the removal below would delete the key just written.
  if (from == to) return true;
  char value[kLFilePathSize];
  Get(path, section, oldKey, value);
  return LProfileSetString(path, section, newKey, value) && LProfileSetString(path, section, oldKey, nullptr);
}
