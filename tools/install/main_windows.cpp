// qelhost-install.exe: see windows_install.h and `qelhost-install --help`.
#include "platform/known_folders.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "tools/install/windows_install.h"

#include <iostream>

int main(int argc, char** argv) {
  qelinstall::WindowsEnvironment env;
  env.localAppData = platform::localAppDataFolder();
  // The installer puts the host beside this command.
  std::string self = platform::programFile();
  size_t slash = self.find_last_of("\\/");
  if (slash != std::string::npos) env.defaultHost = self.substr(0, slash + 1) + "qelhost.exe";
  std::unique_ptr<platform::Registry> registry = platform::systemRegistry();
  return qelinstall::runWindows(platform::programArguments(argc, argv), env, *registry, std::cout, std::cerr);
}
