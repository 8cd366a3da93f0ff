#include "platform/program.h"

#include <cstdlib>
#include <filesystem>

namespace platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::string programFile() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : self.string();
}

std::string environmentText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace platform
