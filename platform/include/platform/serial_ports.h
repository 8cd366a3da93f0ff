// The serial ports present, each under the COM port name it goes by.
//
// On Linux the ports are the real serial devices of /sys/class/tty: USB
// serial adapters and on-board UARTs, never virtual terminals, and no
// /dev/ttyS* entry that the kernel registers without a UART behind it (its
// port type is 0, unknown). The COM number comes from the kernel's name, in
// one block of numbers per kind, so that it stays the same while the same
// adapters are plugged in (the kernel keeps their names):
//   ttyS<n>   COM<n + 1>     (n < 99)
//   ttyUSB<n> COM<n + 100>   (n < 100)
//   ttyACM<n> COM<n + 200>   (n < 100)
//   ttyAMA<n> COM<n + 300>   (n < 100)
// Other serial devices get no COM number and are left out.
//
// On Windows the ports are those of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, under
// the COM numbers Windows gave them; device is "\\.\COMn", kernelName the
// driver's device name ("\Device\Serial0"). Kernel names and device roots
// are Linux's only: comNumberOfKernelName has no answer there and
// setSerialDeviceRoots does nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SerialPortEntry {
  std::string portName;     // "COM100": what the port goes by
  std::string device;       // what to open: "/dev/ttyUSB0"
  std::string kernelName;   // "ttyUSB0"
  std::string description;  // the device's own product text, UTF-8; empty when it has none
};

// In the order of their COM numbers. False, with errno set, when the list of
// terminals cannot be read at all.
bool listSerialPorts(std::vector<SerialPortEntry>* ports);

// The device of COM<number>; empty when no such port is present.
std::string serialPortDevice(unsigned number);

// The COM number of a kernel name ("ttyUSB0" -> 100), by the blocks above.
std::optional<unsigned> comNumberOfKernelName(const std::string& name);

// Where the listing looks: "/sys" and "/dev" unless set. Tests and the
// host's test build point it at trees of their own; empty texts restore the
// system's.
void setSerialDeviceRoots(const std::string& sysRoot, const std::string& devRoot);

}  // namespace platform
