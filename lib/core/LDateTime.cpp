// Text forms, numeric setters and validation of LDateTime.
#include "lib/core/LDateTime.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "lib/core/LDateTimeConvert.h"

namespace ldatetime_detail {

// Time 0 stands for "no time" and yields false, which the text forms turn into an empty string.
// False also covers a year that does not fit struct tm.
bool BreakDown(long time, bool utc, struct tm& out) {
  if (time == 0) return false;
  time_t t = time;
  return (utc ? gmtime_r(&t, &out) : localtime_r(&t, &out)) != nullptr;
}

// Turns calendar fields into seconds, or -1 on failure. Fields within int range but outside the
// calendar are normalised by the C library: April 31 becomes May 1.
long Compose(long long year, long long month, long long day, long long hour, long long minute, long long second,
             bool utc) {
  // struct tm holds ints; a field outside them cannot name a representable time.
  long long tmYear = year - 1900;
  long long tmMonth = month - 1;
  for (long long v : {tmYear, tmMonth, day, hour, minute, second}) {
    // Without this check the casts below could turn a huge value into a different but plausible
    // date.
    if (v < INT_MIN || v > INT_MAX) return -1;
  }
  struct tm parts {};
  parts.tm_year = int(tmYear);
  parts.tm_mon = int(tmMonth);
  parts.tm_mday = int(day);
  parts.tm_hour = int(hour);
  parts.tm_min = int(minute);
  parts.tm_sec = int(second);
  // -1 lets mktime work out whether daylight saving applies; a fixed 0 would shift summer times in
  // zones that use it.
  parts.tm_isdst = -1;
  return long(utc ? timegm(&parts) : mktime(&parts));
}

}  // namespace ldatetime_detail

using ldatetime_detail::BreakDown;
using ldatetime_detail::Compose;

namespace {

// Widened first, because tm_year can lie so close to INT_MAX that adding 1900 would overflow an
// int.
long long YearOf(const struct tm& parts) { return (long long)parts.tm_year + 1900; }

// Appends v with at least `width` digits, '-' first when negative, as "%.*lld" does; the
// forms are built this way rather than with snprintf, which costs more than the breakdown.
void Put(char*& p, long long v, int width) {
  // Negating as unsigned also works for the smallest long long, whose positive value does not fit
  // the signed type.
  unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
  if (v < 0) *p++ = '-';
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse: 7 with width 2 gives '7', is
  // padded with '0' and ends as "07". The do loop makes 0 produce one digit.
  do {
    digits[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
}

// Which parts a form shows; each form is a run of these in order.
enum Parts : unsigned {
  kYearMonth = 1,
  kDay = 2,
  kHourMinute = 4,
  kSecond = 8,
  kDate = kYearMonth | kDay,
  kDateTime = kDate | kHourMinute | kSecond,
};

// "YYYY-MM[-DD][ HH:MM[:SS]]" or, without a date, "HH<sep>MM[<sep>SS]"; empty for a time
// that cannot be broken down.
void Format(long time, bool utc, unsigned parts, char separator, char* out) {
  struct tm t {};
  if (!BreakDown(time, utc, t)) {
    out[0] = 0;
    return;
  }
  char* p = out;
  if (parts & kYearMonth) {
    Put(p, YearOf(t), 4);
    *p++ = '-';
    Put(p, t.tm_mon + 1, 2);
    if (parts & kDay) {
      *p++ = '-';
      Put(p, t.tm_mday, 2);
    }
    // The space belongs to the date branch, so a form with only a time does not start with one.
    if (parts & kHourMinute) *p++ = ' ';
  }
  if (parts & kHourMinute) {
    Put(p, t.tm_hour, 2);
    *p++ = separator;
    Put(p, t.tm_min, 2);
    if (parts & kSecond) {
      *p++ = separator;
      Put(p, t.tm_sec, 2);
    }
  }
  *p = 0;
}

void FormatDate(long time, bool utc, char* out) { Format(time, utc, kDate, ':', out); }
void FormatDateTime(long time, bool utc, char* out) { Format(time, utc, kDateTime, ':', out); }
void FormatTime(long time, char separator, bool seconds, char* out) {
  Format(time, false, seconds ? kHourMinute | kSecond : kHourMinute, separator, out);
}

// The conversion's -1 leaves the target alone.
long Store(long& out, long converted) {
  if (converted != -1) out = converted;
  return converted;
}

}  // namespace

void LDateTime::GetDateTime(long time, char* date, char* timeText) {
  // Both buffers are written separately and must not overlap; for time 0 both become empty.
  FormatDate(time, false, date);
  FormatTime(time, ':', true, timeText);
}

void LDateTime::GetDateYYYYHMMHDD(long time, char* date) { FormatDate(time, false, date); }

void LDateTime::GetDateYYYYHMMHDDTimeHHCMM(long time, char* date, char* timeText) {
  FormatDate(time, false, date);
  FormatTime(time, ':', false, timeText);
}

void LDateTime::GetTimeHHCMM(long time, char* out) { FormatTime(time, ':', false, out); }
void LDateTime::GetTimeHHHMMHSS(long time, char* out) { FormatTime(time, '-', true, out); }

void LDateTime::GetDateTimeNowUTC(char* out) { FormatDateTime(long(::time(nullptr)), true, out); }
void LDateTime::GetDateNowUTC(char* out) { FormatDate(long(::time(nullptr)), true, out); }

void LDateTime::GetDateYYYYHMMHDDTimeHHCMM(char* out) const { Format(nTime, false, kDate | kHourMinute, ':', out); }

void LDateTime::GetDateTime(char* out) const { FormatDateTime(nTime, false, out); }
void LDateTime::GetDateTimeInLocalFormat(char* out) const { FormatDateTime(nTime, false, out); }
void LDateTime::GetDateInLocalFormat(char* out) const { FormatDate(nTime, false, out); }
void LDateTime::GetTimeInLocalFormat(char* out) const { FormatTime(nTime, ':', true, out); }
void LDateTime::_GetTextTime(char* out) const { FormatTime(nTime, ':', true, out); }

void LDateTime::GetDateYYYYHMM(char* out) const { Format(nTime, false, kYearMonth, ':', out); }

void LDateTime::GetDateTimeUTC(char* out) const { FormatDateTime(nTime, true, out); }
void LDateTime::GetDateUTC(char* out) const { FormatDate(nTime, true, out); }

void LDateTime::GetDateLocalFormat(char* out) const {
  struct tm parts {};
  if (!BreakDown(nTime, false, parts)) {
    out[0] = 0;
    return;
  }
  // Adding 100 before the second remainder keeps the two digits positive for years below zero: -5
  // gives 95, and 2024 gives 24.
  int year = int(((YearOf(parts) % 100) + 100) % 100);
  int month = parts.tm_mon + 1;
  int day = parts.tm_mday;
  switch (DateFormatOrder()) {
    case kLDateOrderDayMonthYear:
      std::snprintf(out, kLDateTimeTextSize, "%.2d/%.2d/%.2d", day, month, year);
      break;
    case kLDateOrderYearMonthDay:
      std::snprintf(out, kLDateTimeTextSize, "%.2d/%.2d/%.2d", year, month, day);
      break;
    // Any order other than the two above, known or not, shows the month first.
    default:
      std::snprintf(out, kLDateTimeTextSize, "%.2d/%.2d/%.2d", month, day, year);
      break;
  }
}

// Widens short years: 24 gives 2024, 69 gives 2069 and 70 gives 1970. Values from 70 up to 1899
// count from 1900, so 124 also gives 2024.
int LDateTime::AdjustYear(int year) {
  if (year < 70) return 2000 + year;
  if (year < 1900) return 1900 + year;
  return year;
}

// Does not validate the fields; a caller that must refuse a date such as February 30 has to check
// it with IsDateValid first, as Compose would roll it into March.
long LDateTime::SetDateTime(long& out, int year, int month, int day, int hour, int minute, int second) {
  return Store(out, Compose(AdjustYear(year), month, day, hour, minute, second, false));
}

long LDateTime::SetDateTimeUTC(long& out, int year, int month, int day, int hour, int minute, int second) {
  return Store(out, Compose(AdjustYear(year), month, day, hour, minute, second, true));
}

int LDateTime::GetNumberOfDaysInMonth(int year, int month) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return IsLeapYear(year) ? 29 : 28;
    default:
      // 0 for a month outside 1..12 makes every day invalid for callers that compare against it.
      return 0;
  }
}

bool LDateTime::IsDateValid(int year, int month, int day) {
  // February 29 passes only in leap years, because the upper limit comes from the given year and
  // month.
  return IsYearValid(year) && IsMonthValid(month) && day >= 1 && day <= GetNumberOfDaysInMonth(year, month);
}

bool LDateTime::IsTimeValid(int hour, int minute, int second, bool twelveHour) {
  // The twelve-hour form accepts both 0 and 12. Second 60 is refused, so a leap second does not
  // pass.
  return second >= 0 && second <= 59 && minute >= 0 && minute <= 59 && hour >= 0 && hour <= (twelveHour ? 12 : 23);
}
