// Fuzzes the date and time readers: the fixed forms, the typed date in each order, the typed
// time, the validators, the build-date reader and the date-format order. A validated date and
// time read as UTC must come back as the same instant through its UTC text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/LDateTime.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Local conversions then cross daylight-saving changes.
  setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int order = data[0] % 3;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // The text up to the first '|' is the date, the rest the time.
  size_t bar = input.find('|');
  std::string date = input.substr(0, bar);
  std::string time = bar == std::string::npos ? std::string() : input.substr(bar + 1);
  const char* text = input.c_str();
  char out[kLDateTimeTextSize];

  LDateTime typed(1000);
  typed._SetTextDate(text, order);
  typed.GetDateLocalFormat(out);
  typed._SetTextTime(time.c_str());
  typed.GetDateTime(out);

  long value = 0;
  LDateTime::SetDateTime(value, date.c_str(), time.c_str());
  LDateTime::SetDateTimeNoon(value, date.c_str());
  LDateTime::SetDateYYYYHMMHDDTimeHHCMMCSS(value, text);
  LDateTime(value).GetDateYYYYHMMHDDTimeHHCMM(out);
  LDateTime(value).AdjustByMonths(long(data[0]) - 128).GetDateYYYYHMM(out);
  LDateTime::ValidateDateYYYYHMMHDD(text);
  LDateTime::_BuildDateFrom(text);
  LDateTime::_DateFormatOrderFrom(text);

  if (LDateTime::ValidateDateTimeYYYYHMMHDDHHCMMCSS(text)) {
    long utc = 0;
    LDateTime::SetDateTimeUTC(utc, text);
    if (utc != 0) {
      LDateTime(utc).GetDateTimeUTC(out);
      long again = 0;
      LDateTime::SetDateTimeUTC(again, out);
      if (again != utc) std::abort();
    }
  }
  return 0;
}
