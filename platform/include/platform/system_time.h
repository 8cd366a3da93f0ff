// The calendar time and the system's running time.
#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
  int year = 0;    // full year
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

LocalTime localTimeNow();

// Milliseconds since the system started, wrapping at 32 bits. Time spent
// suspended counts.
uint32_t millisecondsSinceBoot();

}  // namespace platform
