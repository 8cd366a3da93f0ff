// The EI IR receiver's commands on the control channel ("eiir ...", see
// bench_control.h). On Linux the simulated receiver sits behind a
// pseudo-terminal, listed in a /sys tree of the bench's own. Windows has
// neither: there the commands answer with an error, a test maps a
// pseudo-terminal to a COM port itself, and the port listing is the system's.
#pragma once

#include <string>
#include <vector>

namespace devbench {

// The reply to an "eiir ..." command.
std::string handleEiIrCommand(const std::vector<std::string>& words);

}  // namespace devbench
