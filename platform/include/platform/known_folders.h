// Folders of the user's that the host keeps files in.
#pragma once

#include <string>

namespace platform {

// The user's folder for local application data, created when it is missing:
// $XDG_DATA_HOME when it is set to an absolute path, else ~/.local/share.
// Empty when there is none.
std::string localAppDataFolder();

}  // namespace platform
