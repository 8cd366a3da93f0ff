#include "tools/devbench/eiir_control.h"

#include "tools/devbench/eiir_device.h"
#include "tools/devbench/ir_control.h"
#include "tools/devbench/serial_tree.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace devbench {

namespace {

struct EiIrBench {
  std::mutex lock;
  std::unique_ptr<SerialTree> tree;
  std::vector<std::unique_ptr<EiIrDevice>> eiIr;
  int usbPorts = 0;
};

// Lives until the process ends: the host may use the port until the very end.
EiIrBench& bench() {
  static EiIrBench* b = new EiIrBench;
  return *b;
}

void removeTree() {
  // Only the folder: the control thread and the host may still hold the
  // tree and the devices until the very end.
  EiIrBench& b = bench();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.tree) b.tree->removeFolder();
}

SerialTree& treeLocked(EiIrBench& b) {
  if (!b.tree) {
    b.tree = std::make_unique<SerialTree>();
    b.tree->use();
    std::atexit(removeTree);
  }
  return *b.tree;
}

std::string eiIrCommand(EiIrBench& b, const std::vector<std::string>& w) {
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string& verb = arg(1);
  if (verb == "attach") {
    auto device = std::make_unique<EiIrDevice>();
    if (!device->ok()) return "error no pseudo-terminal";
    const int index = b.usbPorts++;
    const std::string name = "ttyUSB" + std::to_string(index);
    treeLocked(b).addUsbSerial(name, "EI IR Receiver", device->portPath());
    b.eiIr.push_back(std::move(device));
    return "ok " + std::to_string(100 + index);
  }
  if (b.eiIr.empty()) return "error no EI IR receiver attached";
  return eiIrDeviceCommand(*b.eiIr.back(), w);
}

}  // namespace

std::string handleEiIrCommand(const std::vector<std::string>& words) {
  EiIrBench& b = bench();
  std::lock_guard<std::mutex> guard(b.lock);
  return eiIrCommand(b, words);
}

void isolateSerialPorts() {
  EiIrBench& b = bench();
  std::lock_guard<std::mutex> guard(b.lock);
  treeLocked(b);
}

}  // namespace devbench
