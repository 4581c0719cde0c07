// The user's regional settings.
#include <windows.h>

#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

// Seconds between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr std::int64_t kFileTimeEpochSeconds = 11644473600LL;

}  // namespace

// Returns an empty string when a conversion or a formatting call fails, so no half-built text gets
// out.
std::string ShortDateTime(std::int64_t unixSeconds) {
  ULARGE_INTEGER ticks;  // 100 ns since 1601
  // Moves the count to the 1601 epoch, then to 100 ns steps: unixSeconds 0 gives
  // 116444736000000000.
  ticks.QuadPart =
      static_cast<ULONGLONG>(unixSeconds + kFileTimeEpochSeconds) * 10000000ULL;
  FILETIME utc{ticks.LowPart, ticks.HighPart};
  FILETIME local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) ||
      !FileTimeToSystemTime(&local, &st)) {
    return {};
  }
  char date[128];
  char time[128];
  if (GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date,
                     sizeof date) == 0 ||
      GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &st, nullptr, time,
                     sizeof time) == 0) {
    return {};
  }
  return std::string(date) + " " + time;
}

char DecimalSeparator() {
  // GetLocaleInfoA counts the terminating null, so a one-character separator such as "," returns
  // 2; other counts, 0 for failure among them, give '.'.
  char text[8];
  // A separator of several characters does not fit.
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text, sizeof text) !=
          2 ||
      text[0] == '\0') {
    return '.';
  }
  return text[0];
}

}  // namespace vellumtide
