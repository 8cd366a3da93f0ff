// What each backend supplies to the shared parts in platform/common/.
#pragma once

#include <string>
#include <string_view>

namespace platform::backend {

// The system's alert sound (messageBeep without a test hook).
void soundAlert();

// One diagnostic line, ending in '\n', to where the system keeps them.
void writeDiagnostic(std::string_view line);

// The running executable's path, asked of the system (executablePath keeps
// it); empty, with *error set, when it cannot be had.
std::string lookUpExecutablePath(int* error);

}  // namespace platform::backend
