#include "platform/device_access.h"

#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool reportUsbAccessDenied(const std::string& nodePath) {
  if (nodePath.empty()) return false;
  // The open has failed already; asking again with the effective ids tells
  // permission apart from a node that went away or a device that is busy.
  if (::faccessat(AT_FDCWD, nodePath.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return false;
  if (errno != EACCES && errno != EPERM) return false;
  debugOutput(usbAccessDeniedText(nodePath));
  return true;
}

}  // namespace platform
