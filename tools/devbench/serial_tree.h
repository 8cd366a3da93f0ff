// A stand-in for /sys/class/tty and /dev, for the serial port listing: a
// temporary folder with the entries the kernel would make, each device node
// a symbolic link to whatever the test wants opened (a pseudo-terminal).
// use() points the listing at it (platform::setSerialDeviceRoots).
#pragma once

#include <string>

namespace devbench {

class SerialTree {
 public:
  SerialTree();   // an empty tree: no terminals at all
  ~SerialTree();  // removes the folder; the listing is not pointed back
  SerialTree(const SerialTree&) = delete;
  SerialTree& operator=(const SerialTree&) = delete;

  const std::string& sysRoot() const { return sys_; }
  const std::string& devRoot() const { return dev_; }
  void use() const;

  // A USB serial adapter (ttyUSB<n>, ttyACM<n>) with its USB device's
  // product text ("" for none); its node links to target.
  void addUsbSerial(const std::string& name, const std::string& product, const std::string& target);
  // An on-board UART slot (ttyS<n>) of this port type (0: no UART behind it).
  void addUart(const std::string& name, int type, const std::string& target);
  // A terminal with no device behind it (tty1, ptmx, console).
  void addVirtual(const std::string& name);
  void remove(const std::string& name);
  // Removes the folder now (as the destructor does), for a tree that lives
  // to the process's end.
  void removeFolder();

 private:
  std::string root_, sys_, dev_;
  int usbDevices_ = 0;
};

}  // namespace devbench
