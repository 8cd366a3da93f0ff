/*
 * Checks the form of extension ids and builds the JSON manifest that lets a browser start the
 * host. The functions share no state and touch no files. Chromium-family browsers and Firefox
 * differ in the form of their ids and in the manifest member that lists them, so both the checks
 * and manifestText split along that line.
 */
#include "tools/install/install_command.h"

#include <json/json.h>

#include <algorithm>

namespace qelinstall {

std::string_view browserOption(Browser b) {
  switch (b) {
    case Browser::Chromium: return "chromium";
    case Browser::Chrome: return "chrome";
    case Browser::Firefox: return "firefox";
    case Browser::Edge: return "edge";
  }
  return "";
}

std::string_view browserTitle(Browser b) {
  switch (b) {
    case Browser::Chromium: return "Chromium";
    case Browser::Chrome: return "Google Chrome";
    case Browser::Firefox: return "Firefox";
    case Browser::Edge: return "Microsoft Edge";
  }
  return "";
}

bool isChromiumExtensionId(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 38 characters are 2 braces, 32 hex digits and 4 dashes. After the last group pos is 37, the
// index of the closing brace.
bool isGuid(std::string_view id) {
  // {8-4-4-4-12}
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  size_t pos = 1;
  for (size_t g = 0; g < 5; ++g) {
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos)
      if (!isHex(id[pos])) return false;
    if (g < 4 && id[pos++] != '-') return false;
  }
  return pos == 37;
}

bool isAddonIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

bool isFirefoxAddonId(std::string_view id) {
  if (id.size() > 255) return false;
  if (isGuid(id)) return true;
  // Splits at the first '@'. A second one lands in the domain, where isAddonIdChar refuses it:
  // "a@b@c" is no id.
  size_t at = id.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return false;
  std::string_view local = id.substr(0, at), domain = id.substr(at + 1);
  return std::all_of(local.begin(), local.end(), isAddonIdChar) &&
         std::all_of(domain.begin(), domain.end(), isAddonIdChar);
}

std::string manifestText(Browser browser, const std::string& hostPath, const std::vector<std::string>& ids) {
  Json::Value m(Json::objectValue);
  m["name"] = std::string(kHostName);
  m["description"] = "qelhost: classroom response receivers and answer-sheet grading";
  m["path"] = hostPath;
  m["type"] = "stdio";
  Json::Value allowed(Json::arrayValue);
  // A Chromium origin ends in a slash; Firefox takes the bare id.
  for (const auto& id : ids) allowed.append(browser == Browser::Firefox ? id : "chrome-extension://" + id + "/");
  m[browser == Browser::Firefox ? "allowed_extensions" : "allowed_origins"] = allowed;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, m) + "\n";
}

}  // namespace qelinstall
