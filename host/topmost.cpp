/*
 * Finds a desktop window by the tag in its title, then fixes its size and keeps it above the
 * others. The enumeration hands each window to findWindowByGuidProc, which stores a match in the
 * shared WindowSearch and ends the walk. The status reply depends on whether a window was found.
 */
#include "host/topmost.h"

#include "platform/debug_output.h"
#include "receivers/status_reply.h"

namespace {
constexpr size_t kTitleBufferBytes = 1024;
constexpr size_t kMinTagLength = 32;
}  // namespace

bool findWindowByGuidProc(platform::DesktopWindow window, void* search) {
  auto* record = static_cast<WindowSearch*>(search);
  std::string title = platform::getWindowText(window, kTitleBufferBytes);
  // Only the first "-[" of a title is tried, and its tag runs to the next "]".
  size_t open = title.find("-[");
  if (open == std::string::npos) return true;
  size_t start = open + 2;
  size_t close = title.find(']', start);
  if (close == std::string::npos) return true;
  std::string tag = title.substr(start, close - start);
  if (tag.size() >= kMinTagLength && tag == record->guid) {
    record->m_hWnd = window;
    return false;
  }
  return true;
}

Json::Value makeWindowTopMost(std::string guid) {
  // Surrounding quotes are dropped; a lone quote leaves an empty guid, which no tag of 32 or more
  // characters equals.
  if (!guid.empty() && guid.front() == '"') guid = guid.size() >= 2 ? guid.substr(1, guid.size() - 2) : std::string();

  // A DesktopWindow holds a pointer to its Desktop, so this one has to outlive the last call on
  // the window found.
  platform::Desktop desktop;
  WindowSearch search{guid, {}};
  if (desktop.connected()) {
    desktop.enumWindows(findWindowByGuidProc, &search);
  } else {
    platform::debugOutput("MakeWindowTopMost: cannot connect to the desktop \"" + desktop.name() + "\".");
  }
  if (!search.m_hWnd) {
    platform::debugOutput("###########     m_hWnd == 0. Did not find window. *********");
    return buildStatusJSONVal("0", "Failed to set topmost window");
  }

  platform::DesktopWindow window = search.m_hWnd;
  platform::ClientSize oldClient;
  platform::getClientSize(window, &oldClient);
  // No more sizing by the user: the client keeps the size it has.
  platform::fixWindowSize(window, oldClient);
  platform::keepWindowAbove(window);
  platform::ClientSize newClient = oldClient;
  platform::getClientSize(window, &newClient);
  // This comes to the old size whatever was read back: 800 + (1000 - 800) = 1000.
  platform::ClientSize size{newClient.width + (oldClient.width - newClient.width),
                            newClient.height + (oldClient.height - newClient.height)};
  if (!platform::setClientSize(window, size)) {
    platform::debugOutput("failed attempting to set topmost window pos");
  }
  return buildStatusJSONVal("1", "Succeeded setting topmost window");
}
