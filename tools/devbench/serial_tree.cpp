/*
 * Builds a throwaway copy of the kernel's serial port layout on disk. The constructor makes a
 * temporary root with a sys and a dev branch, and use() hands those two paths to the platform's
 * port listing. Each add method creates a device folder under sys/devices and links it from
 * sys/class/tty; those for real ports also link a node in dev to the caller's target. Adding a
 * name that is still linked throws, since the links are made with the throwing overloads.
 */
#include "tools/devbench/serial_tree.h"

#include "platform/serial_ports.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace devbench {

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

}  // namespace

SerialTree::SerialTree() {
  char tmpl[] = "/tmp/qelhost-serial-XXXXXX";
  // mkdtemp writes the unique name into tmpl itself, hence the writable array. On failure root_
  // stays empty, which removeFolder() checks.
  if (::mkdtemp(tmpl) == nullptr) return;
  root_ = tmpl;
  // Readable to all, as /sys and /dev are: a test may open a port as another user.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  sys_ = root_ + "/sys";
  dev_ = root_ + "/dev";
  fs::create_directories(sys_ + "/class/tty");
  fs::create_directories(sys_ + "/devices/virtual/tty");
  fs::create_directories(dev_);
}

SerialTree::~SerialTree() { removeFolder(); }

void SerialTree::removeFolder() {
  std::error_code ignored;
  // Links are removed without being followed, so their targets survive. The error code keeps the
  // destructor from throwing, and a second call finds nothing to do.
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

void SerialTree::use() const { platform::setSerialDeviceRoots(sys_, dev_); }

void SerialTree::addUsbSerial(const std::string& name, const std::string& product, const std::string& target) {
  // devices/.../usbB/B-1 is the USB device, B-1:1.0 its interface; the port
  // (and for ttyUSB the usb-serial port below it) hangs off the interface.
  const int bus = ++usbDevices_;
  // Each adapter gets a bus of its own, so paths never collide: the first is usb1/1-1, the second
  // usb2/2-1.
  const fs::path usb = fs::path(sys_) / "devices/pci0000:00/0000:00:14.0" / ("usb" + std::to_string(bus)) /
                       (std::to_string(bus) + "-1");
  if (!product.empty()) writeText(usb / "product", product);
  fs::path port = usb / (std::to_string(bus) + "-1:1.0");
  // ttyUSB0 on bus 1 ends up in 1-1:1.0/ttyUSB0/tty/ttyUSB0, while ttyACM0 goes in
  // 1-1:1.0/tty/ttyACM0. Going up from the device link, the product file is therefore two levels
  // above the port for ttyUSB and one for ttyACM.
  if (name.rfind("ttyUSB", 0) == 0) port /= name;
  const fs::path classDir = port / "tty" / name;
  fs::create_directories(classDir);
  writeText(classDir / "dev", "188:0");
  fs::create_symlink(port, classDir / "device");
  fs::create_symlink(classDir, fs::path(sys_) / "class/tty" / name);
  fs::create_symlink(target, fs::path(dev_) / name);
}

void SerialTree::addUart(const std::string& name, int type, const std::string& target) {
  const fs::path platformDevice = fs::path(sys_) / "devices/platform/serial8250";
  const fs::path classDir = platformDevice / "tty" / name;
  fs::create_directories(classDir);
  writeText(classDir / "type", std::to_string(type));
  fs::create_symlink(platformDevice, classDir / "device");
  fs::create_symlink(classDir, fs::path(sys_) / "class/tty" / name);
  fs::create_symlink(target, fs::path(dev_) / name);
}

// Makes neither a device link nor a node in dev; the missing link is what sets these terminals
// apart from real ports.
void SerialTree::addVirtual(const std::string& name) {
  const fs::path classDir = fs::path(sys_) / "devices/virtual/tty" / name;
  fs::create_directories(classDir);
  writeText(classDir / "dev", "4:1");
  fs::create_symlink(classDir, fs::path(sys_) / "class/tty" / name);
}

void SerialTree::remove(const std::string& name) {
  std::error_code ignored;
  // Only the two links go; the device folder stays. A USB name can be added again because it gets
  // a new bus number.
  fs::remove(fs::path(sys_) / "class/tty" / name, ignored);
  fs::remove(fs::path(dev_) / name, ignored);
}

}  // namespace devbench
