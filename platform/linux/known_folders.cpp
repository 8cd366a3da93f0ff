/*
 * Finds the folder for per-user application data and creates it if needed; an empty string means
 * that none could be determined or made. An absolute XDG_DATA_HOME wins, then .local/share under
 * the home folder.
 */
#include "platform/known_folders.h"

#include "platform/files.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  // A relative HOME is passed over in favour of the user database.
  if (home && home[0] == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string localAppDataFolder() {
  std::string folder;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    folder = xdg;  // a relative value is to be ignored
  } else {
    std::string home = homeFolder();
    if (home.empty()) return {};
    if (home.back() != '/') home += '/';
    folder = home + ".local/share";
  }
  if (!createDirectories(folder)) return {};
  return folder;
}

}  // namespace platform
