/*
 * Checks the conversions between time values and text, the validators, typed input, month
 * arithmetic, schedules, locale orders and the build date against fixed expectations. Many cases
 * are tables run through one loop, whose failure message names the row's input. Two fixture
 * helpers translate between local fields and time values using LDateTime's own setter and
 * formatter, while the known UTC value 1709201107 ties the results to real time. Targets are often
 * preset to a recognisable value, so that "left unchanged" can be told from "set to 0". The locale
 * cases run in child processes because the date order is fixed at its first use.
 */
#include "lib/core/LDateTime.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Every case runs in Berlin time: daylight saving on the last Sundays of March and October.
class LDateTimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The last argument makes this replace a TZ already present in the environment.
    setenv("TZ", "Europe/Berlin", 1);
    // localtime_r is not required to look at TZ by itself, so the new zone has to be loaded here.
    tzset();
  }

  // An unset value comes back as an empty string, since its text form is empty.
  static std::string Local(long time) {
    char out[kLDateTimeTextSize];
    LDateTime(time).GetDateTime(out);
    return out;
  }
  // Returns the setter's result, so a date that cannot be represented shows up as -1. The year
  // goes through AdjustYear: pass it in full, from 1900 on.
  static long LocalTime(int y, int mo, int d, int h, int mi, int s) {
    long out = 0;
    return LDateTime::SetDateTime(out, y, mo, d, h, mi, s);
  }
};

TEST_F(LDateTimeTest, TextFormsOfOneTime) {
  // 2024-02-29 10:05:07 UTC, 11:05:07 in Berlin.
  LDateTime t(1709201107);
  char date[kLDateTimeTextSize], time[kLDateTimeTextSize], out[kLDateTimeTextSize];
  LDateTime::GetDateTime(t.GetTime(), date, time);
  EXPECT_STREQ(date, "2024-02-29");
  EXPECT_STREQ(time, "11:05:07");
  // Formats into the same buffers again, so the time text must now be shorter than the one checked
  // above.
  LDateTime::GetDateYYYYHMMHDDTimeHHCMM(t.GetTime(), date, time);
  EXPECT_STREQ(time, "11:05");
  LDateTime::GetTimeHHHMMHSS(t.GetTime(), out);
  EXPECT_STREQ(out, "11-05-07");
  t.GetDateYYYYHMMHDDTimeHHCMM(out);
  EXPECT_STREQ(out, "2024-02-29 11:05");
  t.GetDateYYYYHMM(out);
  EXPECT_STREQ(out, "2024-02");
  // The UTC form shows hour 10 where the local form shows 11, because Berlin is one hour ahead in
  // February.
  t.GetDateTimeUTC(out);
  EXPECT_STREQ(out, "2024-02-29 10:05:07");
  t.GetDateUTC(out);
  EXPECT_STREQ(out, "2024-02-29");
  // Years before 1000 keep four digits.
  LDateTime early(LocalTime(1970, 1, 1, 0, 0, 0) - 1000L * 366 * 86400);
  // 366000 days back from 1970 is a little over 1002 years, which lands in the year 967 and needs
  // a leading zero.
  early.GetDateUTC(out);
  // Ten characters is the length of "YYYY-MM-DD", so a year printed with three digits would fail
  // here.
  EXPECT_EQ(std::string(out).size(), 10u) << out;
  EXPECT_EQ(out[0], '0') << out;
}

TEST_F(LDateTimeTest, UnsetValueHasEmptyFormsAndZeroGetters) {
  // The buffers start non-empty, so an empty result proves that the call wrote a terminator.
  char date[kLDateTimeTextSize] = "x", time[kLDateTimeTextSize] = "x";
  LDateTime::GetDateTime(0, date, time);
  EXPECT_STREQ(date, "");
  EXPECT_STREQ(time, "");
  LDateTime unset;
  char out[kLDateTimeTextSize] = "x";
  unset.GetDateLocalFormat(out);
  EXPECT_STREQ(out, "");
  unset.GetDateTimeUTC(out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(unset.GetDayTime(), 0u);
  EXPECT_EQ(unset.GetWeekDay(), 0u);
  EXPECT_FALSE(unset.AdjustByMonths(1).IsSet());
  // A typed time needs a date to keep, so an unset object refuses it and, as the next check shows,
  // stays unset.
  EXPECT_FALSE(unset._SetTextTime("10:00"));
  EXPECT_FALSE(unset.IsSet());
}

TEST_F(LDateTimeTest, TextSetters) {
  // The rows cover the year adjustment (24 becomes 2024, 99 becomes 1999, 1850 becomes 3750),
  // missing fields, and empty or null dates.
  struct Case {
    const char* date;
    const char* time;
    const char* expected;  // local, empty for the unset value
  } cases[] = {
      {"24-2-29", "10:5:7", "2024-02-29 10:05:07"},
      {"99-1-1", "", "1999-01-01 00:00:00"},
      {"124-2-29", "1", "2024-02-29 01:00:00"},  // 70 to 1899 count from 1900, as in struct tm
      {"1850-6", nullptr, "3750-06-01 00:00:00"},
      {"", "10:00:00", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // A non-zero start shows that an empty date really writes 0. Had the target been left alone,
    // it would print as a time on 1 January 1970.
    long out = 12345;
    LDateTime::SetDateTime(out, c.date, c.time);
    EXPECT_EQ(out == 0 ? std::string() : Local(out), c.expected) << (c.date ? c.date : "null");
  }
  long out = 0;
  // The clocks change early that morning, so noon exists and must come out as 12:00 in summer
  // time.
  LDateTime::SetDateTimeNoon(out, "2024-3-31");
  EXPECT_EQ(Local(out), "2024-03-31 12:00:00");
  // The reading stops at the missing second dash, leaving the defaults of day 1 and 12:00:00.
  LDateTime::SetDateYYYYHMMHDDTimeHHCMMCSS(out, "2024-03");
  EXPECT_EQ(Local(out), "2024-03-01 12:00:00");
  // One blank in the pattern takes all three blanks in the text. Only the hour is given; it
  // replaces the default 12, while minute and second stay 0.
  LDateTime::SetDateYYYYHMMHDDTimeHHCMMCSS(out, "2024-03-05   7");
  EXPECT_EQ(Local(out), "2024-03-05 07:00:00");
  LDateTime::SetDateTimeUTC(out, "2024-02-29 10:05:07");
  // Compares with the number itself rather than a text form, so this check does not depend on the
  // formatter.
  EXPECT_EQ(out, 1709201107);
  LDateTime member;
  member.SetDateTimeUTC("2024-02-29 10:05:07");
  EXPECT_EQ(member.GetTime(), 1709201107);
  // A field too long for an int saturates instead of wrapping round.
  LDateTime::SetDateYYYYHMMHDDTimeHHCMMCSS(out, "99999999999999-1-1 0:0:0");
  // The year is held at the largest int and then printed in full with ten digits, more than the
  // usual four.
  EXPECT_EQ(Local(out), "2147483647-01-01 00:00:00");
}

// Uses no fixture, because reading numbers does not depend on the time zone.
TEST(LDateTimeScanTest, FieldsAsScanfReadsThem) {
  struct Case {
    const char* text;
    const char* pattern;
    int read;
    std::vector<int> fields;
  } cases[] = {
      {"2021-11-05-101112", "d-d-d-2d2d2d", 6, {2021, 11, 5, 10, 11, 12}},
      {"2021-11-05-1011", "d-d-d-2d2d2d", 5, {2021, 11, 5, 10, 11}},
      {"  7 :  8", "d:d", 1, {7}},  // no white space before a literal
      {"7\t \n8", "d d", 2, {7, 8}},
      {"-1--2", "d-d", 2, {-1, -2}},
      {"+5", "d", 1, {5}},
      {"-123", "2d", 1, {-1}},  // the width counts the sign
      {"+", "d", 0, {}},
      {"x1", "d", 0, {}},
      {"", "d", 0, {}},
      {"99999999999", "d", 1, {2147483647}},
      {"-99999999999", "d", 1, {-2147483647 - 1}},
  };
  for (const Case& c : cases) {
    // No row expects -7, so any slot that still holds it was not written.
    int fields[6] = {-7, -7, -7, -7, -7, -7};
    EXPECT_EQ(LDateTimeScanFields(c.text, c.pattern, fields), c.read) << c.text;
    // Looks at all six slots, not just those read, to catch a write beyond the reported count.
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(fields[i], i < c.fields.size() ? c.fields[i] : -7) << c.text << " field " << i;
    }
  }
  int field = 0;
  EXPECT_EQ(LDateTimeScanFields(nullptr, "d", &field), 0);
}

TEST_F(LDateTimeTest, UnrepresentableResultLeavesTargetUnchanged) {
  // The start value must survive both failed calls below.
  long out = 777;
  // One second before the epoch is -1, the C library's failure value.
  EXPECT_EQ(LDateTime::SetDateTimeUTC(out, 1969, 12, 31, 23, 59, 59), -1);
  EXPECT_EQ(out, 777);
  // A month beyond int arithmetic.
  EXPECT_EQ(LDateTime::SetDateTime(out, 2024, -2147483647 - 1, 1, 0, 0, 0), -1);
  EXPECT_EQ(out, 777);
}

// Each text has two verdicts because the date check ignores what follows the day: "2024-04-30
// 10:60:00" is a valid date but not a valid date and time.
TEST_F(LDateTimeTest, Validation) {
  struct Case {
    const char* text;
    bool date;      // ValidateDateYYYYHMMHDD
    bool dateTime;  // ValidateDateTimeYYYYHMMHDDHHCMMCSS
  } cases[] = {
      {"", true, false},
      {"2023-02-29", false, false},
      {"2024-02-29", true, false},  // no time fields
      {"1969-12-31", false, false},
      {"2999-12-31 23:59:59", true, true},
      {"3000-01-01 00:00:00", false, false},
      {"2024-04-31 10:00:00", false, false},
      {"2024-04-30 24:00:00", true, false},
      {"2024-04-30 10:60:00", true, false},
      {"2024-04-30 10:00", true, false},
      {"2024/04/30", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LDateTime::ValidateDateYYYYHMMHDD(c.text), c.date) << c.text;
    EXPECT_EQ(LDateTime::ValidateDateTimeYYYYHMMHDDHHCMMCSS(c.text), c.dateTime) << c.text;
  }
  // Null is treated like the empty text: accepted as a date, refused as a date with time.
  EXPECT_TRUE(LDateTime::ValidateDateYYYYHMMHDD(nullptr));
  EXPECT_FALSE(LDateTime::ValidateDateTimeYYYYHMMHDDHHCMMCSS(nullptr));
  // 1900 divides by 100 but not by 400, so it is no leap year; 2000 divides by 400 and is one.
  EXPECT_EQ(LDateTime::GetNumberOfDaysInMonth(1900, 2), 28);
  EXPECT_EQ(LDateTime::GetNumberOfDaysInMonth(2000, 2), 29);
  EXPECT_EQ(LDateTime::GetNumberOfDaysInMonth(2023, 11), 30);
  // A month out of range has 0 days, so no day can fit in it.
  EXPECT_EQ(LDateTime::GetNumberOfDaysInMonth(2023, 13), 0);
  EXPECT_TRUE(LDateTime::IsTimeValid(12, 59, 59, true));
  // The last argument selects the twelve-hour clock, which stops at 12; the same function takes 23
  // when it is false.
  EXPECT_FALSE(LDateTime::IsTimeValid(13, 0, 0, true));
  EXPECT_TRUE(LDateTime::IsTimeValid(23, 0, 0, false));
  EXPECT_FALSE(LDateTime::IsTimeValid(0, -1, 0, false));
}

TEST_F(LDateTimeTest, TypedDateInEachOrder) {
  struct Case {
    int order;
    const char* text;
    const char* expected;  // local; "unset" or "unchanged"
  } cases[] = {
      {kLDateOrderDayMonthYear, "31/12/2024", "2024-12-31 00:00:00"},
      {kLDateOrderMonthDayYear, "12.31.24", "2024-12-31 00:00:00"},
      {kLDateOrderYearMonthDay, "2024\\12:31", "2024-12-31 00:00:00"},
      {kLDateOrderDayMonthYear, "1.2.2024.5", "2024-02-01 00:00:00"},  // a fourth field ends it
      {kLDateOrderDayMonthYear, "1.2.2024-99", "2024-02-01 00:00:00"},
      {kLDateOrderDayMonthYear, " 1 x. 2 .99", "1999-02-01 00:00:00"},  // other text ignored
      {kLDateOrderDayMonthYear, "", "unset"},
      {kLDateOrderDayMonthYear, "-31/12/2024", "unset"},
      {kLDateOrderDayMonthYear, "1.1.1234567890", "unchanged"},  // ten digits
  };
  for (const Case& c : cases) {
    // 1000 is a set value that no row produces, which separates "unchanged" from "unset" and from
    // a date that was read.
    LDateTime t(1000);
    bool taken = t._SetTextDate(c.text, c.order);
    std::string got = t.GetTime() == 1000 ? "unchanged" : !t.IsSet() ? "unset" : Local(t.GetTime());
    EXPECT_EQ(got, c.expected) << c.text;
    // Unsetting counts as success: the call returns false only where the object kept its value.
    EXPECT_EQ(taken, got != "unchanged") << c.text;
  }
}

TEST_F(LDateTimeTest, TypedDateWithRunsOfDigitsAndSeparators) {
  // Runs far longer than any field: the reading stays within three bounded fields.
  const std::string digits(30, '7');
  // Ten separators are more than three fields can use, so the third one ends the reading and what
  // follows is never looked at.
  const std::string separators(10, '/');
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {digits, "unchanged"},
      {digits + separators + digits, "unchanged"},
      {digits + "." + separators, "unchanged"},
      {"1.2." + digits, "unchanged"},
      {separators + digits, "unset"},  // the third separator ends the reading
      {separators, "unset"},
      // Day 1, month 0 (December of the year before), year 0 (2000), as mktime normalises it.
      {"1" + separators + digits, "1999-12-01 00:00:00"},
  };
  for (const Case& c : cases) {
    // Relies on the order constants being 0, 1 and 2.
    for (int order = 0; order < 3; ++order) {
      LDateTime t(1000);
      bool taken = t._SetTextDate(c.text.c_str(), order);
      std::string got = t.GetTime() == 1000 ? "unchanged" : !t.IsSet() ? "unset" : Local(t.GetTime());
      EXPECT_EQ(taken, got != "unchanged") << c.text;
      // The "unset" and "unchanged" outcomes hold in every order, but the date read from a lone 1
      // depends on the field it fills: month first would give 31 December 1999. It is therefore
      // compared for day first only.
      if (order == kLDateOrderDayMonthYear || c.expected[0] == 'u') {
        EXPECT_EQ(got, c.expected) << c.text << " order " << order;
      }
    }
  }
}

TEST_F(LDateTimeTest, TypedTimeKeepsTheDate) {
  LDateTime t(LocalTime(2024, 3, 31, 12, 0, 0));  // the day the clocks go forward
  // The object stood at noon and moves back to 07:30, still after the change of clocks that
  // morning.
  EXPECT_TRUE(t._SetTextTime("7:30"));
  EXPECT_EQ(Local(t.GetTime()), "2024-03-31 07:30:00");
  // Letters and blanks are skipped, and the third colon ends the reading, so 44 is dropped and the
  // result is 23:05:09.
  EXPECT_TRUE(t._SetTextTime("h23 : m5 : s9 : 44"));
  EXPECT_EQ(Local(t.GetTime()), "2024-03-31 23:05:09");
  // Ten digits in the first field make the call fail, and the time set before must still be there.
  EXPECT_FALSE(t._SetTextTime("1234567890:00"));
  EXPECT_EQ(Local(t.GetTime()), "2024-03-31 23:05:09");
  t.SetDayTime(6 * 3600 + 7 * 60 + 8);
  EXPECT_EQ(Local(t.GetTime()), "2024-03-31 06:07:08");
  EXPECT_EQ(t.GetDayTime(), LDayTime(6 * 3600 + 7 * 60 + 8));
  // With no date of its own the object takes today's, so only the time of day can be compared.
  LDateTime unset;
  unset.SetDayTime(3600);
  char out[kLDateTimeTextSize];
  unset.GetTimeInLocalFormat(out);
  EXPECT_STREQ(out, "01:00:00");
}

TEST_F(LDateTimeTest, WeekDays) {
  EXPECT_EQ(LDateTime(LocalTime(2024, 3, 31, 12, 0, 0)).GetWeekDay(), kLWeekDaySunday);
  // 64 is bit 6, Saturday, here at the last second of the day; the next case takes the first
  // second of a Monday.
  EXPECT_EQ(LDateTime(LocalTime(2024, 3, 30, 23, 59, 59)).GetWeekDay(), 64u);
  EXPECT_EQ(LDateTime(LocalTime(2024, 4, 1, 0, 0, 0)).GetWeekDay(), kLWeekDayMonday);
}

TEST_F(LDateTimeTest, AdjustByMonths) {
  // The rows cover clamping to a shorter month, steps back over a year's end and moves of several
  // years. October 2024 plus 25 months is month index 9 + 25 = 34, two years and index 10, so
  // November 2026 with day 31 cut to 30.
  struct Case {
    int y, mo, d;
    long months;
    const char* expected;
  } cases[] = {
      {2024, 1, 31, 1, "2024-02-29 09:30:15"},   {2023, 1, 31, 1, "2023-02-28 09:30:15"},
      {2024, 1, 15, -1, "2023-12-15 09:30:15"},  {2024, 1, 15, -13, "2022-12-15 09:30:15"},
      {2024, 3, 31, -1, "2024-02-29 09:30:15"},  {2024, 5, 31, 12, "2025-05-31 09:30:15"},
      {2024, 10, 31, 25, "2026-11-30 09:30:15"}, {2024, 1, 31, -24 * 12, "2000-01-31 09:30:15"},
  };
  for (const Case& c : cases) {
    // The same time of day is used throughout, so each expected text also shows that the time is
    // kept.
    LDateTime from(LocalTime(c.y, c.mo, c.d, 9, 30, 15));
    EXPECT_EQ(Local(from.AdjustByMonths(c.months).GetTime()), c.expected)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.months;
  }
  LDateTime t(LocalTime(2024, 1, 31, 9, 30, 15));
  // Shifts beyond the month limit are refused in both directions and give an unset value.
  EXPECT_FALSE(t.AdjustByMonths(0x7FFFFFFFFFFFFFFFL).IsSet());
  EXPECT_FALSE(t.AdjustByMonths(-0x7FFFFFFFFFFFFFFFL).IsSet());
}

TEST_F(LDateTimeTest, Schedules) {
  // The start is later than the end, so this window runs over midnight.
  const LDayTime from = 22 * 3600, to = 6 * 3600;
  // The first seven rows test the edges of the daily window, the next three the start and end
  // times, the last three the week-day masks. A window of 0 to 86400 covers the whole day and
  // leaves the result to the other conditions.
  struct Case {
    long now, start, end;
    LDayTime dayTime, from, to;
    LWeekDay day, days;
    bool expected;
  } cases[] = {
      {100, 0, 0, 23 * 3600 + 1800, from, to, kLWeekDayMonday, kLWeekDayAll, true},
      {100, 0, 0, 5 * 3600 + 59 * 60, from, to, kLWeekDayMonday, kLWeekDayAll, true},
      {100, 0, 0, 6 * 3600, from, to, kLWeekDayMonday, kLWeekDayAll, false},
      {100, 0, 0, 21 * 3600 + 59 * 60, from, to, kLWeekDayMonday, kLWeekDayAll, false},
      {100, 0, 0, 9 * 3600, 8 * 3600, 17 * 3600, kLWeekDayMonday, kLWeekDayAll, true},
      {100, 0, 0, 17 * 3600, 8 * 3600, 17 * 3600, kLWeekDayMonday, kLWeekDayAll, false},
      {100, 0, 0, 8 * 3600, 8 * 3600, 17 * 3600, kLWeekDayMonday, kLWeekDayAll, true},
      {100, 101, 0, 9 * 3600, 0, 86400, kLWeekDayMonday, kLWeekDayAll, false},    // before start
      {100, 100, 100, 9 * 3600, 0, 86400, kLWeekDayMonday, kLWeekDayAll, false},  // at end
      {100, 100, 101, 9 * 3600, 0, 86400, kLWeekDayMonday, kLWeekDayAll, true},
      {100, 0, 0, 9 * 3600, 0, 86400, kLWeekDaySunday, kLWeekDayMonday, false},
      {100, 0, 0, 9 * 3600, 0, 86400, 0x100, 0x100 | kLWeekDayMonday, false},  // low 8 bits only
      {100, 0, 0, 9 * 3600, 0, 86400, 0x100 | kLWeekDayFriday, kLWeekDayFriday, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LDateTime::TestScheduleDetails(c.now, c.dayTime, c.day, c.start, c.end, c.from, c.to, c.days), c.expected)
        << c.dayTime << " in " << c.from << ".." << c.to << " start " << c.start << " end " << c.end;
  }
}

TEST_F(LDateTimeTest, DateFormatOrderFromFormats) {
  // The rows include named months (%b, %B, %h), the blank-padded day %e, and a %D that wins over
  // the %d standing before it.
  struct Case {
    const char* format;
    int order;
  } cases[] = {
      {"%m/%d/%y", 0}, {"%D", 0},        {"%d.%m.%Y", 1}, {"%Y年%m月%d日", 2}, {"%Y-%m-%d", 2},
      {"%e %b %Y", 1}, {"%b %e, %Y", 0}, {"%d/%h/%y", 1}, {"%y/%B/%d", 2},     {"%d %D %Y", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LDateTime::_DateFormatOrderFrom(c.format), c.order) << c.format;
  }
}

// The order is computed once per process, so each locale is checked in a child of its own.
TEST_F(LDateTimeTest, LocalesGiveTheirOrders) {
  // typed is entered in the locale's order, and shown is the two-digit-year form expected back for
  // the same day.
  struct Case {
    const char* locale;
    int order;
    const char* typed;
    const char* shown;
  } cases[] = {
      {"C", 0, "12/31/2024", "12/31/24"},
      {"de_DE.UTF-8", 1, "31.12.2024", "31/12/24"},
      {"ja_JP.UTF-8", 2, "2024/12/31", "24/12/31"},
  };
  for (const Case& c : cases) {
    // The locale has to be set before the first call that needs the date order. Each step leaves
    // with its own code: 10 no locale, 11 wrong order, 12 text refused, 13 wrong date or text.
    EXPECT_EXIT(
        {
          if (std::setlocale(LC_ALL, c.locale) == nullptr) std::_Exit(10);  // run setup.sh
          if (LDateTime::DateFormatOrder() != c.order) std::_Exit(11);
          LDateTime t;
          if (!t._SetTextDate(c.typed)) std::_Exit(12);
          char out[kLDateTimeTextSize];
          t.GetDateLocalFormat(out);
          std::_Exit(std::string(out) == c.shown && Local(t.GetTime()) == "2024-12-31 00:00:00" ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "")
        << c.locale << " (exit 10: the locale is missing; scripts/setup.sh generates it)";
  }
}

TEST_F(LDateTimeTest, BuildDate) {
  // Compilers pad a one-digit day with a blank, hence the two blanks.
  EXPECT_EQ(Local(LDateTime::_BuildDateFrom("Feb  9 2024")), "2024-02-09 00:00:00");
  EXPECT_EQ(Local(LDateTime::_BuildDateFrom("Dec 31 1999")), "1999-12-31 00:00:00");
  // Covers no text, an unknown month, a month alone, a missing year and null. The cast gives every
  // element the same type, which the loop's list needs.
  for (const char* bad : {"", "Foo 1 2024", "Feb", "Feb 2024", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(LDateTime::_BuildDateFrom(bad), 0) << (bad ? bad : "null");
  }
  long built = LDateTime::GetBuildDate();
  EXPECT_GT(built, 0);
  // The build date is a midnight, so it is not later than now even when the test runs on the day
  // of the build.
  EXPECT_LE(built, long(time(nullptr)));
  EXPECT_EQ(LDateTime(built).GetDayTime(), 0u);
}

}  // namespace
