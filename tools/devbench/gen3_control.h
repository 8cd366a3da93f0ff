// The "gen3 ..." commands of the control channel (see bench_control.h),
// served by the bench inside qelhost-devbench.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace devbench {

// Runs one command, words[0] being "gen3"; returns its reply line. `report`
// sends an unasked line (the "rx" line of every report the receiver takes).
std::string gen3Command(const std::vector<std::string>& words, const std::function<void(const std::string&)>& report);

}  // namespace devbench
