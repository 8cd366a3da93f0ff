#include "platform/known_folders.h"

#include "platform/debug_output.h"
#include "platform/files.h"

#include <shlobj.h>
#include <windows.h>

namespace platform {

std::string localAppDataFolder() {
  PWSTR path = nullptr;
  // KF_FLAG_CREATE: a new profile may not have the folder yet.
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path);
  std::string folder;
  if (SUCCEEDED(hr) && path) folder = toUtf8(path);
  ::CoTaskMemFree(path);
  if (folder.empty() || !createDirectories(folder)) return {};
  return folder;
}

}  // namespace platform
