// The infrared receivers' commands on the control channel of the host's
// test build (bench_control.h lists them), and the serial port listing of
// that build, which never shows the machine's own ports.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devbench {

// The reply to a "qelir ..." or "eiir ..." command; nothing for any other.
std::optional<std::string> handleIrCommand(const std::vector<std::string>& words);

// Points the serial port listing at the bench's own, empty, tree.
void isolateSerialPorts();

}  // namespace devbench
