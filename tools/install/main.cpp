// qelhost-install: see install_command.h and `qelhost-install --help`.
#include "platform/program.h"
#include "tools/install/install_command.h"

#include <filesystem>
#include <iostream>

namespace {

// The host as `cmake --install` lays it out beside this command.
std::string installedHost() {
  std::string self = platform::programFile();
  if (self.empty()) return "";
  return (std::filesystem::path(self).parent_path() / QELHOST_HOST_FROM_INSTALLER).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  qelinstall::Environment env;
  env.home = platform::environmentText("HOME");
  env.xdgConfigHome = platform::environmentText("XDG_CONFIG_HOME");
  env.defaultHost = installedHost();
  return qelinstall::run(platform::programArguments(argc, argv), env, std::cout, std::cerr);
}
