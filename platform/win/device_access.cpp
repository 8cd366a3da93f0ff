#include "platform/device_access.h"

namespace platform {

// Windows has no per-user permission on a HID device: a failed open is
// never a permission the user could be given.
bool reportUsbAccessDenied(const std::string&) { return false; }

}  // namespace platform
