// Requests to end the process: the console's control events (Ctrl+C,
// Ctrl+Break, the console closing). Windows delivers them on a thread of its
// own, so no thread of the program is ever interrupted.
#include "platform/termination.h"

#include <windows.h>

#include <mutex>

namespace platform {
namespace {

std::mutex& watchLock() {
  static std::mutex m;
  return m;
}
std::function<void(const char*)>* g_onRequest = nullptr;

const char* eventName(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
    default: return "CTRL_SHUTDOWN_EVENT";
  }
}

BOOL WINAPI onControl(DWORD type) {
  std::lock_guard<std::mutex> guard(watchLock());
  if (!g_onRequest) return FALSE;
  (*g_onRequest)(eventName(type));
  return TRUE;
}

}  // namespace

struct TerminationWatch::State {
  std::function<void(const char*)> onRequest;
  bool watching = false;
};

TerminationWatch::TerminationWatch(std::function<void(const char* what)> onRequest) : state_(new State) {
  state_->onRequest = std::move(onRequest);
  std::lock_guard<std::mutex> guard(watchLock());
  if (g_onRequest) return;  // one watch per process
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) return;
  g_onRequest = &state_->onRequest;
  state_->watching = true;
}

TerminationWatch::~TerminationWatch() {
  if (!state_->watching) return;
  ::SetConsoleCtrlHandler(onControl, FALSE);
  std::lock_guard<std::mutex> guard(watchLock());
  g_onRequest = nullptr;
}

bool TerminationWatch::watching() const { return state_->watching; }

// Control events never interrupt a thread of the program: nothing to block.
struct TerminationRequestsBlocked::State {};
TerminationRequestsBlocked::TerminationRequestsBlocked() : state_(new State) {}
TerminationRequestsBlocked::~TerminationRequestsBlocked() = default;

}  // namespace platform
