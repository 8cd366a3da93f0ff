// The Windows test build's stand-in for ir_control.cpp: the infrared bench
// drives its EI IR receiver through a pseudo-terminal, which Windows lacks,
// so its commands answer with an error and the port listing is the system's.
#include "tools/devbench/ir_control.h"

namespace devbench {

std::optional<std::string> handleIrCommand(const std::vector<std::string>& words) {
  if (words.empty() || (words[0] != "qelir" && words[0] != "eiir")) return std::nullopt;
  return "error the infrared bench is not in this build";
}

void isolateSerialPorts() {}

}  // namespace devbench
