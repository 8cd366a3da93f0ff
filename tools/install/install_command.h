// qelhost-install: registers qelhost as the native-messaging host of the
// browsers' extensions, per user or system-wide, and removes that again.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qelinstall {

// The name extensions pass to connectNative; the manifest file is NAME.json.
inline constexpr std::string_view kHostName = "com.quelmoor.qelhost";
inline constexpr std::string_view kUdevRuleName = "70-qelhost-receivers.rules";
// Written next to a manifest when install had to create folders for it, so
// that uninstall removes those folders and no others.
inline constexpr std::string_view kFolderRecordName = ".com.quelmoor.qelhost.folders";

enum class Browser { Chromium, Chrome, Firefox, Edge };
enum class Scope { User, System };

// The browsers this command registers on Linux.
inline constexpr Browser kAllBrowsers[] = {Browser::Chromium, Browser::Chrome, Browser::Firefox};

std::string_view browserOption(Browser b);  // "chromium", "chrome", "firefox", "edge"
std::string_view browserTitle(Browser b);   // "Chromium", "Google Chrome", "Firefox", "Microsoft Edge"

// Chromium and Google Chrome: 32 letters a-p.
bool isChromiumExtensionId(std::string_view id);
// Firefox add-on ids: name@domain or a {GUID}.
bool isFirefoxAddonId(std::string_view id);

// The udev rule text that a system-wide install writes.
std::string_view udevRuleText();

// What the command reads from its surroundings.
struct Environment {
  std::string home;           // $HOME
  std::string xdgConfigHome;  // $XDG_CONFIG_HOME, empty when unset
  std::string defaultHost;    // the qelhost installed beside this command
};

// The folder in which `browser` looks for host manifests in `scope`, before
// any --root prefix. Empty with *error set when it cannot be known.
std::string manifestFolder(Browser browser, Scope scope, const Environment& env, std::string* error);

// The manifest that registers hostPath for the given extension ids.
std::string manifestText(Browser browser, const std::string& hostPath, const std::vector<std::string>& ids);

// Runs the command line (without the program name). Returns the exit status:
// 0 done, 1 the change could not be made (nothing was changed), 2 bad arguments.
int run(const std::vector<std::string>& args, const Environment& env, std::ostream& out, std::ostream& err);

}  // namespace qelinstall
