// Internal to LDateTime: breaking a time value down, composing one from fields, and reading
// the numeric fields of the fixed text forms.
#pragma once

#include <ctime>

#include "lib/core/LDateTime.h"

namespace ldatetime_detail {

// False for the unset value 0 and for a time the C library cannot break down.
bool BreakDown(long time, bool utc, struct tm& out);
// mktime (daylight saving left to the system) or timegm of the fields as given (the month
// from 1); -1 when the result, or a field, cannot be represented.
long Compose(long long year, long long month, long long day, long long hour, long long minute, long long second,
             bool utc);

inline int ScanFields(const char* text, const char* pattern, int* fields) {
  return LDateTimeScanFields(text, pattern, fields);
}

}  // namespace ldatetime_detail
