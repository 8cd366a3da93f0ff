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

class WineBenchControl : public devbench::BenchControl {
 public:
  using BenchControl::BenchControl;
  ~WineBenchControl();
  std::string command(const std::string& line);

 private:
  struct Port {
    std::unique_ptr<devbench::EiIrDevice> device;
    std::string link;  // $WINEPREFIX/dosdevices/comN
    std::string name;  // COMn
  };
  std::vector<Port> ports_;
};

}  // namespace qeltest
