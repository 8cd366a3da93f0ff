// Finds and starts qelhost as a browser on Windows does, for the installer's
// tests under Wine:
//
//   browser_lookup.exe chrome|chromium|edge|firefox EXTENSION [HKCU|HKLM]
//
// reads the browser's NativeMessagingHosts key and the manifest it names,
// checks that the manifest lets EXTENSION start the host, resolves "path"
// against the manifest's folder as the browsers do on Windows, and prints
// "manifest: PATH" and "host: PATH" (the test then starts that program
// through qel-pipe-relay, with Windows pipes). Exit status: 0 found, 3 not
// registered for that browser, 4 the manifest refuses the extension or is
// broken, 5 the program it names is not there.
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "tools/install/windows_install.h"

#include <windows.h>

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "browser_lookup: %s\n", text.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail(2, "usage: browser_lookup.exe BROWSER EXTENSION [HKCU|HKLM]");
  std::string name = argv[1], extension = argv[2];
  platform::RegistryHive hive =
      argc > 3 && std::string(argv[3]) == "HKLM" ? platform::RegistryHive::LocalMachine : platform::RegistryHive::CurrentUser;
  qelinstall::Browser browser{};
  bool known = false;
  for (auto b : qelinstall::kWindowsBrowsers)
    if (name == qelinstall::browserOption(b)) browser = b, known = true;
  if (!known) return fail(2, "unknown browser " + name);

  auto registry = platform::systemRegistry();
  std::string key = qelinstall::registryKey(browser);
  std::optional<std::string> manifestPath = registry->defaultValue(hive, key);
  if (!manifestPath) return fail(3, "no default value in " + std::string(platform::hiveName(hive)) + "\\" + key);
  std::printf("manifest: %s\n", manifestPath->c_str());

  std::ifstream in(platform::fromUtf8(*manifestPath).c_str(), std::ios::binary);
  Json::Value m;
  std::string errs;
  if (!in || !Json::parseFromStream(Json::CharReaderBuilder(), in, &m, &errs) || !m.isObject())
    return fail(4, "cannot read the manifest " + *manifestPath + " " + errs);
  if (m["name"] != qelinstall::kHostName.data() || m["type"] != "stdio" || !m["path"].isString())
    return fail(4, "the manifest does not describe a stdio host named com.quelmoor.qelhost");
  bool firefox = browser == qelinstall::Browser::Firefox;
  std::string origin = firefox ? extension : "chrome-extension://" + extension + "/";
  bool allowed = false;
  for (const auto& a : m[firefox ? "allowed_extensions" : "allowed_origins"]) allowed = allowed || a == origin;
  if (!allowed) return fail(4, "the manifest does not allow " + origin);

  // A relative "path" is taken from the manifest's folder.
  std::string host = m["path"].asString();
  bool absolute = host.size() > 2 && (host[1] == ':' || (host[0] == '\\' && host[1] == '\\'));
  if (!absolute) host = manifestPath->substr(0, manifestPath->find_last_of("\\/") + 1) + host;
  std::printf("host: %s\n", host.c_str());

  if (::GetFileAttributesW(platform::fromUtf8(host).c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(5, "no program at " + host);
  return 0;
}
