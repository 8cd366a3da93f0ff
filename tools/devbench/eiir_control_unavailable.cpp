// The Windows test build's stand-in for eiir_control.cpp (see eiir_control.h).
#include "tools/devbench/eiir_control.h"

#include "tools/devbench/ir_control.h"

namespace devbench {

std::string handleEiIrCommand(const std::vector<std::string>&) {
  return "error the EI IR bench is not in this build: map a pseudo-terminal to a COM port";
}

void isolateSerialPorts() {}

}  // namespace devbench
