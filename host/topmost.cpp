#include "host/topmost.h"

#include "platform/debug_output.h"
#include "receivers/status_reply.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {
constexpr size_t kTitleBufferBytes = 1024;
constexpr size_t kMinTagLength = 32;

// A search still waiting for the desktop; a new one is not begun beside it,
// so a display that never answers holds one thread, not one per request.
std::atomic<bool> g_searchInProgress{false};

struct SearchOutcome {
  std::mutex lock;
  std::condition_variable done;
  std::optional<Json::Value> reply;
};

Json::Value notFound() {
  platform::debugOutput("###########     m_hWnd == 0. Did not find window. *********");
  return buildStatusJSONVal("0", "Failed to set topmost window");
}

Json::Value topMostOnDesktop(const std::string& guid) {
  platform::Desktop desktop;
  WindowSearch search{guid, {}};
  if (desktop.connected()) {
    desktop.enumWindows(findWindowByGuidProc, &search);
  } else {
    platform::debugOutput("MakeWindowTopMost: cannot connect to the desktop \"" + desktop.name() + "\".");
  }
  if (!search.m_hWnd) return notFound();

  platform::DesktopWindow window = search.m_hWnd;
  platform::ClientSize oldClient;
  platform::getClientSize(window, &oldClient);
  // No more sizing by the user: the client keeps the size it has.
  platform::fixWindowSize(window, oldClient);
  platform::keepWindowAbove(window);
  platform::ClientSize newClient = oldClient;
  platform::getClientSize(window, &newClient);
  platform::ClientSize size{newClient.width + (oldClient.width - newClient.width),
                            newClient.height + (oldClient.height - newClient.height)};
  if (!platform::setClientSize(window, size)) {
    platform::debugOutput("failed attempting to set topmost window pos");
  }
  return buildStatusJSONVal("1", "Succeeded setting topmost window");
}

}  // namespace

bool findWindowByGuidProc(platform::DesktopWindow window, void* search) {
  auto* record = static_cast<WindowSearch*>(search);
  std::string title = platform::getWindowText(window, kTitleBufferBytes);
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
  if (!guid.empty() && guid.front() == '"') guid = guid.size() >= 2 ? guid.substr(1, guid.size() - 2) : std::string();

  // The desktop is a server of its own, which may take the connection and
  // never answer: the search runs on a thread of its own and the request
  // waits for it only so long, so that the requests after it are answered.
  if (g_searchInProgress.exchange(true)) {
    platform::debugOutput("MakeWindowTopMost: the desktop has not answered an earlier search yet.");
    return notFound();
  }
  auto outcome = std::make_shared<SearchOutcome>();
  try {
    std::thread([outcome, guid] {
      Json::Value reply = topMostOnDesktop(guid);
      g_searchInProgress = false;  // before the answer, so that the next request may search at once
      {
        std::lock_guard<std::mutex> guard(outcome->lock);
        outcome->reply = std::move(reply);
      }
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    g_searchInProgress = false;
    platform::debugOutput("MakeWindowTopMost: no thread for the search.");
    return notFound();
  }
  std::unique_lock<std::mutex> guard(outcome->lock);
  if (!outcome->done.wait_for(guard, kTopMostSearchLimit, [&] { return outcome->reply.has_value(); })) {
    platform::debugOutput("MakeWindowTopMost: the desktop did not answer in time; the search is given up.");
    return notFound();
  }
  return *outcome->reply;
}
