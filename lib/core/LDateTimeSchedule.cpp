// Times of day, week days, schedules, month arithmetic, the locale's date order and the
// build date.
#include <langinfo.h>

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "lib/core/LDateTime.h"
#include "lib/core/LDateTimeConvert.h"

using ldatetime_detail::BreakDown;
using ldatetime_detail::Compose;
using ldatetime_detail::ScanFields;

namespace {

// More months than any representable year holds: the arithmetic below stays in range.
constexpr long kLMonthsLimit = 12L * 0x7FFFFFFFL;

constexpr const char* kMonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The first position of any of the directives, or npos.
size_t FirstOf(std::string_view format, std::initializer_list<std::string_view> directives) {
  // npos is the largest size_t, so a directive that is not found never replaces a position that
  // was.
  size_t first = std::string_view::npos;
  for (std::string_view d : directives) {
    size_t at = format.find(d);
    if (at < first) first = at;
  }
  return first;
}

}  // namespace

LDayTime LDateTime::GetDayTime() const {
  struct tm parts {};
  if (!BreakDown(nTime, false, parts)) return 0;
  // This is clock time, not elapsed time: 07:30 gives 27000 even on a day when the clocks went
  // forward at 02:00.
  return LDayTime(parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec);
}

void LDateTime::SetDayTime(LDayTime dayTime) {
  struct tm parts {};
  long base = IsSet() ? nTime : long(::time(nullptr));
  if (!BreakDown(base, false, parts)) return;
  // Splits 22028 into 6, 7 and 8. Values from 86400 up give an hour of 24 or more, which mktime
  // carries into the following day.
  long converted = Compose((long long)parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, dayTime / 3600,
                           dayTime / 60 % 60, dayTime % 60, false);
  if (converted != -1) nTime = converted;
}

LWeekDay LDateTime::GetWeekDay() const {
  struct tm parts {};
  if (!BreakDown(nTime, false, parts)) return 0;
  return LWeekDay(1u << parts.tm_wday);
}

bool LDateTime::TestScheduleDetails(long now, LDayTime nowDayTime, LWeekDay nowWeekDay, long start, long end,
                                    LDayTime fromDayTime, LDayTime toDayTime, LWeekDay weekDays) {
  if (now < start) return false;
  // The end is exclusive, and an end of 0 or less means there is none.
  if (end > 0 && now >= end) return false;
  // Equal bounds fall in this branch and make an empty window, so the result is then false at any
  // time of day.
  if (fromDayTime <= toDayTime) {
    if (nowDayTime < fromDayTime || nowDayTime >= toDayTime) return false;
  } else if (nowDayTime >= toDayTime && nowDayTime < fromDayTime) {
    // The window runs over midnight: only the gap between its end and its start is outside.
    return false;
  }
  // The day tested is the current one, even after midnight: in a 22:00 to 06:00 window, 05:59 on
  // Monday needs the Monday bit. Bits above the lowest eight never match.
  return (nowWeekDay & weekDays & 0xFFu) != 0;
}

LDateTime LDateTime::AdjustByMonths(long months) const {
  struct tm parts {};
  // The limit is checked before the addition below, which could otherwise overflow.
  if (!BreakDown(nTime, false, parts) || months > kLMonthsLimit || months < -kLMonthsLimit) {
    return LDateTime();
  }
  // January 2024 moved by -13 gives month -13. Division truncates towards zero, so the year
  // becomes 2023 and the remainder -1; the correction below makes that month 11 of 2022, December.
  long long month = (long long)parts.tm_mon + months;
  long long year = (long long)parts.tm_year + 1900 + month / 12;
  month %= 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  long long day = parts.tm_mday;
  // The leap-year rule repeats every 400 years, which keeps the year in int range here.
  int lastDay = GetNumberOfDaysInMonth(int(year % 400 + 2000), int(month + 1));
  // Without the clamp mktime would carry 31 February 2024 over to 2 March.
  if (day > lastDay) day = lastDay;
  long converted = Compose(year, month + 1, day, parts.tm_hour, parts.tm_min, parts.tm_sec, false);
  return converted == -1 ? LDateTime() : LDateTime(converted);
}

int LDateTime::_DateFormatOrderFrom(const char* format) {
  std::string_view text = format != nullptr ? format : "";
  // %D stands for %m/%d/%y as a whole, so it decides before any single directive is looked for.
  if (text.find("%D") != std::string_view::npos) return kLDateOrderMonthDayYear;
  // Each later spelling is tried only when the earlier ones are absent, wherever it stands in the
  // format.
  size_t month = FirstOf(text, {"%m"});
  if (month == std::string_view::npos) month = FirstOf(text, {"%b", "%B"});
  if (month == std::string_view::npos) month = FirstOf(text, {"%h"});
  size_t day = FirstOf(text, {"%d"});
  if (day == std::string_view::npos) day = FirstOf(text, {"%e"});
  size_t year = FirstOf(text, {"%y", "%Y"});
  if (year < month && year < day) return kLDateOrderYearMonthDay;
  // A format with none of these directives leaves all positions at npos and ends up here, day
  // first.
  if (month >= day) return kLDateOrderDayMonthYear;
  return kLDateOrderMonthDayYear;
}

int LDateTime::DateFormatOrder() {
  static const int order = _DateFormatOrderFrom(nl_langinfo(D_FMT));
  return order;
}

long LDateTime::_BuildDateFrom(const char* text) {
  // At least one character after the month name is needed, so text + 3 below stays inside the
  // string.
  if (text == nullptr || std::strlen(text) < 4) return 0;
  int month = 0;
  while (month < 12 && std::strncmp(text, kMonthAbbreviations[month], 3) != 0) ++month;
  int fields[2] = {};
  // The field skips leading blanks, so the padded "Feb  9 2024" reads as 9 and 2024. "Feb 2024"
  // yields one field only and is refused.
  if (month == 12 || ScanFields(text + 3, "d d", fields) != 2) return 0;
  long converted = Compose(fields[1], month + 1, fields[0], 0, 0, 0, false);
  return converted == -1 ? 0 : converted;
}

// __DATE__ is fixed when this source file is compiled, so a build that does not recompile it keeps
// the earlier date.
long LDateTime::GetBuildDate() { return _BuildDateFrom(__DATE__); }
