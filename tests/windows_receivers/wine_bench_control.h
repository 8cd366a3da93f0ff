// The test's end of the bench's control channel for a host under Wine. The
// Windows test build has no EI IR receiver on its bench (Windows has no
// pseudo-terminals), so the "eiir" commands are answered here: the receiver
// is made in this process, behind a pseudo-terminal that Wine calls COM100
// (then COM101, ...), listed where Windows lists its ports. Every other
// command goes to the bench in the host.
#pragma once

#include "tools/devbench/bench_control.h"
#include "tools/devbench/eiir_device.h"

#include <memory>
#include <string>
#include <vector>

namespace qeltest {

// A device file as Wine's COM<number> in $WINEPREFIX: its link under
// dosdevices, and the value by which Windows lists it in
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (Wine fills that key only at its start).
class WineComPort {
 public:
  WineComPort(const std::string& device, int number);
  ~WineComPort();
  WineComPort(const WineComPort&) = delete;
  WineComPort& operator=(const WineComPort&) = delete;
  // Empty when the port is in place, else what failed.
  const std::string& error() const { return error_; }

 private:
  std::string name_;  // COMn
  std::string link_;
  std::string error_;
};

class WineBenchControl : public devbench::BenchControl {
 public:
  using BenchControl::BenchControl;
  std::string command(const std::string& line);

 private:
  struct Receiver {
    std::unique_ptr<devbench::EiIrDevice> device;
    std::unique_ptr<WineComPort> port;
  };
  std::vector<Receiver> eiIr_;
};

}  // namespace qeltest
