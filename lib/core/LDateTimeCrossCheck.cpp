// The date cross-check's C++ side: for each input line "TIME MONTHS" prints every text form of
// TIME in the process's TZ, the setters applied to those forms, and TIME moved by MONTHS, as
// one line of '|'-separated fields (LDateTime_crosscheck.py lists them).
#include <cstdio>

#include "lib/core/LDateTime.h"

int main() {
  long t = 0;
  long months = 0;
  while (std::scanf("%ld %ld", &t, &months) == 2) {
    LDateTime value(t);
    char date[kLDateTimeTextSize], time[kLDateTimeTextSize], joined[kLDateTimeTextSize];
    char dashed[kLDateTimeTextSize], month[kLDateTimeTextSize], utc[kLDateTimeTextSize];
    char local[kLDateTimeTextSize], ordered[kLDateTimeTextSize], hhmm[kLDateTimeTextSize];
    LDateTime::GetDateTime(t, date, time);
    value.GetDateYYYYHMMHDDTimeHHCMM(joined);
    LDateTime::GetTimeHHCMM(t, hhmm);
    LDateTime::GetTimeHHHMMHSS(t, dashed);
    value.GetDateYYYYHMM(month);
    value.GetDateTimeUTC(utc);
    value.GetDateTime(local);
    value.GetDateLocalFormat(ordered);
    long fromParts = 0, fromLocal = 0, fromUTC = 0, fromFields = 0;
    LDateTime::SetDateTime(fromParts, date, time);
    LDateTime::SetDateYYYYHMMHDDTimeHHCMMCSS(fromLocal, local);
    LDateTime::SetDateTimeUTC(fromUTC, utc);
    int y, mo, d, h, mi, s;
    if (std::sscanf(local, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
      LDateTime::SetDateTime(fromFields, y, mo, d, h, mi, s);
    }
    std::printf("%s|%s|%s|%s|%s|%s|%s|%s|%s|%u|%u|%ld|%ld|%ld|%ld|%ld\n", date, time, joined, hhmm, dashed, month, utc,
                local, ordered, value.GetDayTime(), value.GetWeekDay(), fromParts, fromLocal, fromUTC, fromFields,
                value.AdjustByMonths(months).GetTime());
  }
  return 0;
}
