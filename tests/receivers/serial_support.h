// Serial ports on the bench: a stand-in serial tree that the port listing
// reads, with simulated EI IR receivers on pseudo-terminals in it.
#pragma once

#include "platform/serial_ports.h"
#include "receivers/serial/com_port.h"
#include "tests/receivers/pelm_bench_support.h"
#include "tools/devbench/eiir_device.h"
#include "tools/devbench/serial_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

using namespace std::chrono_literals;

// The chunks a port hands to its data callback.
class ChunkSink {
 public:
  static void callback(std::vector<unsigned char>* received, void* user) {
    auto* self = static_cast<ChunkSink*>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->chunks_.emplace_back(received->begin(), received->end());
    self->changed_.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return chunks_.size() >= n; });
  }
  std::vector<std::string> chunks() {
    std::lock_guard<std::mutex> guard(lock_);
    return chunks_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> chunks_;
};

class SerialBenchTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_.use(); }
  void TearDown() override { platform::setSerialDeviceRoots("", ""); }

  // Lists the device as the next USB serial adapter; its COM number.
  int attach(const devbench::EiIrDevice& device, const std::string& product = "EI IR Receiver") {
    const int index = usbPorts_++;
    tree_.addUsbSerial("ttyUSB" + std::to_string(index), product, device.portPath());
    return 100 + index;
  }

  LogCapture log_;
  devbench::SerialTree tree_;
  int usbPorts_ = 0;
};

}  // namespace qeltest
