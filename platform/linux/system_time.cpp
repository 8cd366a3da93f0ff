/*
 * Reads the system clocks for a broken-down local time and for a millisecond count that starts at
 * boot.
 */
#include "platform/system_time.h"

#include <time.h>

namespace platform {

LocalTime localTimeNow() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

uint32_t millisecondsSinceBoot() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long ms = static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
                          static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
  // Keeps the low 32 bits, so the count starts again at 0 after 4294967296 ms, about 49.7 days.
  return static_cast<uint32_t>(ms);
}

}  // namespace platform
