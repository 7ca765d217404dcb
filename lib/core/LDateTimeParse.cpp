// Reading dates and times from text: the fixed forms, the locale-ordered typed date and the
// typed time of day.
#include <cctype>
#include <climits>
#include <ctime>

#include "lib/core/LDateTime.h"
#include "lib/core/LDateTimeConvert.h"

using ldatetime_detail::BreakDown;
using ldatetime_detail::Compose;
using ldatetime_detail::ScanFields;

// Walks the pattern and the text side by side and stops at the first mismatch, so fields already
// read are kept and later ones hold the caller's defaults. "2024-03" against "d-d-d" stores 2024
// and 3, fails on the second '-' and returns 2. The array needs room for every 'd' in the pattern.
int LDateTimeScanFields(const char* text, const char* pattern, int* fields) {
  if (text == nullptr || pattern == nullptr) return 0;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
  int read = 0;
  for (const char* p = pattern; *p != 0; ++p) {
    if (*p == ' ') {
      while (std::isspace(*at)) ++at;
      continue;
    }
    int width = INT_MAX;
    // Stepping p onto the 'd' lets the test below see a field. A digit without a following 'd'
    // stays a literal.
    if (*p >= '1' && *p <= '9' && p[1] == 'd') width = *p++ - '0';
    if (*p != 'd') {
      // At the end of the text *at is 0 and matches no pattern character, so the reading never
      // steps past the terminator.
      if (*at != static_cast<unsigned char>(*p)) return read;
      ++at;
      continue;
    }
    while (std::isspace(*at)) ++at;
    // As in scanf, the width counts the sign.
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') {
      ++at;
      --width;
    }
    // A sign without a digit after it, or one that used up the width, leaves the field unwritten.
    if (width <= 0 || !std::isdigit(*at)) return read;
    long long value = 0;
    for (; width > 0 && std::isdigit(*at); ++at, --width) {
      // Once past the int range the value stops growing, which keeps it far inside long long, but
      // the digits are still consumed so that the next literal lines up.
      if (value <= (long long)INT_MAX + 1) value = value * 10 + (*at - '0');
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    fields[read++] = int(value);
  }
  return read;
}

namespace {

bool IsEmpty(const char* text) { return text == nullptr || text[0] == 0; }

// Year, month, day, hour, minute, second.
enum { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFieldCount };

bool IsOneOf(char c, const char* set) {
  for (; *set != 0; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// Fills up to `count` typed fields from digits; `separators` move to the next field; one of
// `enders`, or a separator after the last field, ends the reading; anything else is ignored.
// False when a field is too long.
bool ReadTypedFields(const char* text, const char* separators, const char* enders, int count, int* fields,
                     bool& anyDigit) {
  // Three counters, so count must not exceed 3. Digits are appended to what fields holds, so the
  // caller passes zeros.
  unsigned digits[3] = {};
  int index = 0;
  anyDigit = false;
  for (const char* at = text; at != nullptr && *at != 0; ++at) {
    char c = *at;
    if (c >= '0' && c <= '9') {
      // Counts digits rather than size, so leading zeros use up the limit too.
      if (digits[index] == kLDateTextFieldMaxDigits) return false;
      fields[index] = fields[index] * 10 + (c - '0');
      ++digits[index];
      anyDigit = true;
    } else if (IsOneOf(c, enders)) {
      break;
    } else if (IsOneOf(c, separators)) {
      if (index == count - 1) break;
      ++index;
    }
  }
  return true;
}

}  // namespace

void LDateTime::SetDateTime(long& out, const char* date, const char* timeText) {
  if (IsEmpty(date)) {
    out = 0;
    return;
  }
  int f[kFieldCount] = {0, 1, 1, 0, 0, 0};
  ScanFields(date, "d-d-d", f);
  // The time pattern numbers its fields from 0, hence the offset to the hour slot. A null time
  // reads nothing and leaves midnight.
  ScanFields(timeText, "d:d:d", f + kHour);
  SetDateTime(out, f[kYear], f[kMonth], f[kDay], f[kHour], f[kMinute], f[kSecond]);
}

void LDateTime::SetDateTimeNoon(long& out, const char* date) {
  if (IsEmpty(date)) {
    out = 0;
    return;
  }
  int f[3] = {0, 1, 1};
  ScanFields(date, "d-d-d", f);
  SetDateTime(out, f[kYear], f[kMonth], f[kDay], 12, 0, 0);
}

void LDateTime::SetDateYYYYHMMHDDTimeHHCMMCSS(long& out, const char* text) {
  if (IsEmpty(text)) {
    out = 0;
    return;
  }
  int f[kFieldCount] = {0, 1, 1, 12, 0, 0};
  ScanFields(text, "d-d-d d:d:d", f);
  SetDateTime(out, f[kYear], f[kMonth], f[kDay], f[kHour], f[kMinute], f[kSecond]);
}

void LDateTime::SetDateTimeUTC(long& out, const char* text) {
  if (IsEmpty(text)) {
    out = 0;
    return;
  }
  int f[kFieldCount] = {0, 1, 1, 12, 0, 0};
  ScanFields(text, "d-d-d d:d:d", f);
  SetDateTimeUTC(out, f[kYear], f[kMonth], f[kDay], f[kHour], f[kMinute], f[kSecond]);
}

bool LDateTime::_SetTextDate(const char* text) { return _SetTextDate(text, DateFormatOrder()); }

bool LDateTime::_SetTextDate(const char* text, int order) {
  int fields[3] = {};
  bool anyDigit = false;
  if (!ReadTypedFields(text, "./:\\", "-", 3, fields, anyDigit)) return false;
  // Separators alone, or a leading '-', also count as nothing read, and that is a success.
  if (!anyDigit) {
    nTime = 0;
    return true;
  }
  int year, month, day;
  switch (order) {
    case kLDateOrderDayMonthYear:
      day = fields[0], month = fields[1], year = fields[2];
      break;
    case kLDateOrderYearMonthDay:
      year = fields[0], month = fields[1], day = fields[2];
      break;
    default:
      month = fields[0], day = fields[1], year = fields[2];
      break;
  }
  // Fields not typed are still 0 here and get normalised: "1" read day first is day 1 of month 0
  // in 2000, which becomes 1 December 1999.
  return SetDateTime(nTime, year, month, day, 0, 0, 0) != -1;
}

bool LDateTime::_SetTextTime(const char* text) {
  struct tm parts {};
  if (!BreakDown(nTime, false, parts)) return false;
  int fields[3] = {};
  bool anyDigit = false;
  if (!ReadTypedFields(text, ":", "", 3, fields, anyDigit)) return false;
  // Calls Compose directly because tm_year + 1900 is already the full year; AdjustYear in
  // SetDateTime would turn 1850 into 3750.
  long converted =
      Compose((long long)parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, fields[0], fields[1], fields[2], false);
  if (converted == -1) return false;
  nTime = converted;
  return true;
}

bool LDateTime::ValidateDateYYYYHMMHDD(const char* text) {
  if (IsEmpty(text)) return true;
  int f[3] = {};
  // Text after the day is not looked at, so "2024-04-30 24:00:00" passes as a date.
  return ScanFields(text, "d-d-d", f) == 3 && IsDateValid(f[kYear], f[kMonth], f[kDay]);
}

bool LDateTime::ValidateDateTimeYYYYHMMHDDHHCMMCSS(const char* text) {
  if (IsEmpty(text)) return false;
  int f[kFieldCount] = {};
  // The count is needed because an absent field stays 0, which would pass as a valid minute or
  // second.
  return ScanFields(text, "d-d-d d:d:d", f) == kFieldCount && IsDateValid(f[kYear], f[kMonth], f[kDay]) &&
         IsTimeValid(f[kHour], f[kMinute], f[kSecond], false);
}
