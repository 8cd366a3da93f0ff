// The system's default alert sound.
#pragma once

#include <functional>

namespace platform {

// On Linux: the terminal bell of the controlling terminal, when the process
// has one; silent otherwise (a browser starts the host without one).
void messageBeep();

// Test seam: while set, messageBeep calls the hook instead of sounding.
void setBeepHookForTesting(std::function<void()> hook);

}  // namespace platform
