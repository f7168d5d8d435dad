/*
 * Formats times as RFC 3339 text. rfc3339Local breaks one instant down twice, as local time and as
 * UTC, turns both into seconds and hands the difference to rfc3339 as the offset.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kromlet {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end: 2024-03-05 gives era 5, yoe 24,
  // doy 4, doe 8770 and 19787 days.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long secondsOf(const std::tm& tm) {
  return daysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) *
             86400 +
         tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace

std::string rfc3339(int year, int month, int day, int hour, int minute,
                    int second, long offsetSeconds) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year,
                        month, day, hour, minute, second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (offsetSeconds == 0) return out + "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is already set apart, so this divides a positive number: -34200 gives 570 minutes,
  // written -09:30.
  long off = std::labs(offsetSeconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return out + buf;
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{}, utc{};
#ifdef _WIN32
  localtime_s(&local, &secs);
  gmtime_s(&utc, &secs);
#else
  localtime_r(&secs, &local);
  gmtime_r(&secs, &utc);
#endif
  // The offset is the broken-down local time read as if it were UTC, minus UTC.
  long offset = static_cast<long>(secondsOf(local) - secondsOf(utc));
  return rfc3339(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec, offset);
}

}  // namespace kromlet
