// Why a receiver that is plugged in cannot be used, told to the user.
//
// A device that enumeration lists but that fails to open looks, to the
// browser, exactly like no device at all. When the cause is that this user
// may not open the device node, the diagnostics say so and name the remedy.
#pragma once

#include <string>

namespace platform {

// Called after opening a listed USB device node failed. When the node exists
// and this user lacks read or write permission on it, writes one diagnostic
// line that names the node and the remedy (the receivers' udev rule, then
// plugging the receiver in again) and returns true. Any other cause writes
// nothing and returns false; reporting it stays with the caller.
bool reportUsbAccessDenied(const std::string& nodePath);

// The line reportUsbAccessDenied writes for nodePath.
std::string usbAccessDeniedText(const std::string& nodePath);

}  // namespace platform
