#include "platform/device_access.h"

namespace platform {

std::string usbAccessDeniedText(const std::string& nodePath) {
  return "No permission to open the USB receiver at " + nodePath +
         ". The udev rule 70-qelhost-receivers.rules lets the user at the computer open it: install it "
         "(the qelhost package does, or sudo qelhost-install install --system), then unplug the receiver "
         "and plug it in again.";
}

}  // namespace platform
