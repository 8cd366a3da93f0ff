#include "platform/system_time.h"

#include <windows.h>

namespace platform {

LocalTime localTimeNow() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// GetTickCount is this count exactly: milliseconds since start-up, 32 bits, suspended time included.
uint32_t millisecondsSinceBoot() { return ::GetTickCount(); }

}  // namespace platform
