// qelhost-install.exe: the Windows form of qelhost-install. A browser on
// Windows finds a host through the registry: the default value of
// HKCU or HKLM\<browser's key>\NativeMessagingHosts\com.quelmoor.qelhost names
// the manifest, and the manifest's "path" may be relative to the manifest.
// The logic is portable (tested on Linux against an in-memory registry).
#pragma once

#include "platform/registry.h"
#include "tools/install/install_command.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qelinstall {

// The browsers this command registers on Windows.
inline constexpr Browser kWindowsBrowsers[] = {Browser::Chromium, Browser::Chrome, Browser::Edge, Browser::Firefox};

// The key, below the hive, whose default value names the browser's manifest.
std::string registryKey(Browser b);

// Each browser has its manifest, "com.quelmoor.qelhost.chrome.json" and so on,
// all in one folder: registering one browser for other ids leaves the others'.
std::string manifestFileName(Browser b);

// Written next to the manifests: the keys that install had to create above
// the host's keys, so that uninstall removes those keys and no others.
inline constexpr std::string_view kKeyRecordName = ".com.quelmoor.qelhost.keys";

// The manifests lie beside the host, or, when the host's folder cannot be
// written (a host installed for every user), in %LOCALAPPDATA%\Quelmoor\qelhost.
struct WindowsEnvironment {
  std::string localAppData;  // %LOCALAPPDATA%
  std::string defaultHost;   // the qelhost.exe beside this command
  // Whether files can be created in the folder; unset: tried with a file.
  std::function<bool(const std::string& folder)> canWrite;
};

// Runs the command line (without the program name), as qelinstall::run does
// on Linux, with the same exit statuses.
int runWindows(const std::vector<std::string>& args, const WindowsEnvironment& env, platform::Registry& registry,
               std::ostream& out, std::ostream& err);

}  // namespace qelinstall
