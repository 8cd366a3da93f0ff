// qelhost-install: see install_command.h and `qelhost-install --help`.
#include "tools/install/install_command.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The host as `cmake --install` lays it out beside this command.
std::string installedHost() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path() / QELHOST_HOST_FROM_INSTALLER).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  qelinstall::Environment env;
  env.home = envText("HOME");
  env.xdgConfigHome = envText("XDG_CONFIG_HOME");
  env.defaultHost = installedHost();
  return qelinstall::run(std::vector<std::string>(argv + 1, argv + argc), env, std::cout, std::cerr);
}
