// LDateTime: one point in time (seconds since 1970-01-01 UTC) and its fixed text forms, the
// locale's date order, times of day, week-day masks and schedules.
//
// The value 0 means "not set": every text form of it is empty and the numeric getters give 0.
// Local forms go through localtime_r and mktime (the daylight-saving flag left to the system),
// UTC forms through gmtime_r and timegm, so the process's TZ decides what "local" is. A time
// the C library cannot break down gives empty texts; a setter whose result it cannot represent
// (-1) leaves its target unchanged.
//
// Text outputs are caller buffers of at least kLDateTimeTextSize bytes. All operations are
// plain calls without shared state, except DateFormatOrder, which is computed once per
// process (thread-safe) from the locale in force at its first use.
#pragma once

#include <compare>
#include <cstdint>

// Seconds since local midnight.
using LDayTime = uint32_t;
// Week days as bits: bit n is the C library's week-day number n (0 Sunday ... 6 Saturday).
using LWeekDay = uint32_t;
inline constexpr LWeekDay kLWeekDaySunday = 1u << 0;
inline constexpr LWeekDay kLWeekDayMonday = 1u << 1;
inline constexpr LWeekDay kLWeekDayTuesday = 1u << 2;
inline constexpr LWeekDay kLWeekDayWednesday = 1u << 3;
inline constexpr LWeekDay kLWeekDayThursday = 1u << 4;
inline constexpr LWeekDay kLWeekDayFriday = 1u << 5;
inline constexpr LWeekDay kLWeekDaySaturday = 1u << 6;
inline constexpr LWeekDay kLWeekDayAll = 0x7F;

// Room for every text form, whatever year the time value holds.
inline constexpr unsigned kLDateTimeTextSize = 64;
// A field of a typed date or time keeps at most this many digits; more make the text
// unreadable (an int holds nine decimal digits without overflow).
inline constexpr unsigned kLDateTextFieldMaxDigits = 9;

// Date-format orders of DateFormatOrder.
inline constexpr int kLDateOrderMonthDayYear = 0;
inline constexpr int kLDateOrderDayMonthYear = 1;
inline constexpr int kLDateOrderYearMonthDay = 2;

// Reads decimal fields the way sscanf's "%d" does, after a pattern in which 'd' is a field
// ("2d": at most two characters), ' ' skips any white space and any other character must match
// itself. Fields that are not reached keep their values; returns how many were read. A value
// saturates at the int range instead of overflowing.
int LDateTimeScanFields(const char* text, const char* pattern, int* fields);

class LDateTime {
public:
  LDateTime() = default;
  explicit LDateTime(long time) : nTime(time) {}

  long GetTime() const { return nTime; }
  void SetTime(long time) { nTime = time; }
  bool IsSet() const { return nTime != 0; }
  bool operator==(const LDateTime&) const = default;
  auto operator<=>(const LDateTime&) const = default;

  // --- Text forms of a time value (local unless named UTC) ---

  // "YYYY-MM-DD" and "HH:MM:SS".
  static void GetDateTime(long time, char* date, char* timeText);
  static void GetDateYYYYHMMHDD(long time, char* date);
  // "YYYY-MM-DD" and "HH:MM".
  static void GetDateYYYYHMMHDDTimeHHCMM(long time, char* date, char* timeText);
  static void GetTimeHHCMM(long time, char* out);
  // "HH-MM-SS".
  static void GetTimeHHHMMHSS(long time, char* out);
  static void GetDateTimeNowUTC(char* out);
  static void GetDateNowUTC(char* out);

  // --- Text forms of this object ---

  // "YYYY-MM-DD HH:MM".
  void GetDateYYYYHMMHDDTimeHHCMM(char* out) const;
  // "YYYY-MM-DD HH:MM:SS".
  void GetDateTime(char* out) const;
  void GetDateTimeInLocalFormat(char* out) const;
  void GetDateInLocalFormat(char* out) const;
  void GetTimeInLocalFormat(char* out) const;
  void _GetTextTime(char* out) const;
  // "YYYY-MM".
  void GetDateYYYYHMM(char* out) const;
  void GetDateTimeUTC(char* out) const;
  void GetDateUTC(char* out) const;
  // "MM/DD/YY", "DD/MM/YY" or "YY/MM/DD" in the locale's date order.
  void GetDateLocalFormat(char* out) const;

  // --- Setters: "%d-%d-%d" dates and "%d:%d:%d" times; years adjusted by AdjustYear ---

  // An empty or null date sets 0; missing fields are year 0, month 1, day 1, 00:00:00.
  static void SetDateTime(long& out, const char* date, const char* timeText);
  static void SetDateTimeNoon(long& out, const char* date);
  // "%d-%d-%d %d:%d:%d"; missing fields are day 1, month 1, 12:00:00; empty or null sets 0.
  static void SetDateYYYYHMMHDDTimeHHCMMCSS(long& out, const char* text);
  static void SetDateTimeUTC(long& out, const char* text);
  // Both return the converted value (-1 when it cannot be represented; out is then unchanged).
  static long SetDateTime(long& out, int year, int month, int day, int hour, int minute, int second);
  static long SetDateTimeUTC(long& out, int year, int month, int day, int hour, int minute, int second);
  void SetDateTimeUTC(const char* text) { SetDateTimeUTC(nTime, text); }
  void SetDateTime(int year, int month, int day, int hour, int minute, int second) {
    SetDateTime(nTime, year, month, day, hour, minute, second);
  }
  void SetDateTimeUTC(int year, int month, int day, int hour, int minute, int second) {
    SetDateTimeUTC(nTime, year, month, day, hour, minute, second);
  }

  // Below 70: 2000 + year; 70 to 1899: 1900 + year; 1900 and later as it is.
  static int AdjustYear(int year);

  // A date typed in the locale's order: digits fill three fields; '.', '/', ':' and '\\' move
  // to the next field; '-' or a separator after the third field ends the reading. Nothing read
  // unsets the object. False (object unchanged) when a field has more than
  // kLDateTextFieldMaxDigits digits or the date cannot be represented.
  bool _SetTextDate(const char* text);
  // The same with an explicit order (what _SetTextDate uses with DateFormatOrder()).
  bool _SetTextDate(const char* text, int order);
  // Only when set: keeps the local date and takes hours, minutes and seconds from text
  // (':' separates, other characters are ignored, missing fields are 0). False when unset,
  // when a field has too many digits, or when the result cannot be represented.
  bool _SetTextTime(const char* text);

  // --- Validation ---

  static bool IsYearValid(int year) { return year >= 1970 && year < 3000; }
  static bool IsMonthValid(int month) { return month >= 1 && month <= 12; }
  static bool IsLeapYear(int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }
  static int GetNumberOfDaysInMonth(int year, int month);
  static bool IsDateValid(int year, int month, int day);
  static bool IsTimeValid(int hour, int minute, int second, bool twelveHour);
  // True for an empty text; otherwise "%d-%d-%d" must give a valid date.
  static bool ValidateDateYYYYHMMHDD(const char* text);
  // "%d-%d-%d %d:%d:%d" with every field present and valid (24-hour).
  static bool ValidateDateTimeYYYYHMMHDDHHCMMCSS(const char* text);

  // --- Times of day, week days, schedules ---

  LDayTime GetDayTime() const;
  // Sets the local time of day of the object's date (today when unset).
  void SetDayTime(LDayTime dayTime);
  LWeekDay GetWeekDay() const;
  static bool TestScheduleDetails(long now, LDayTime nowDayTime, LWeekDay nowWeekDay, long start, long end,
                                  LDayTime fromDayTime, LDayTime toDayTime, LWeekDay weekDays);
  // The same local time of day months later (earlier when negative), the day clamped to the
  // target month's length. Unset, or unrepresentable, gives an unset value.
  LDateTime AdjustByMonths(long months) const;

  // The locale's date order (kLDateOrder...), computed on first use.
  static int DateFormatOrder();
  // The order a date format of nl_langinfo(D_FMT)'s kind gives.
  static int _DateFormatOrderFrom(const char* format);

  // Local midnight of the day the library was compiled.
  static long GetBuildDate();
  // Local midnight of a compiler build-date text ("Mmm dd yyyy"); 0 when it is not one.
  static long _BuildDateFrom(const char* text);

private:
  long nTime = 0;
};
