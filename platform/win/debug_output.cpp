// Diagnostics go to standard error, as one write each, and to the debugger.
#include "platform/debug_output.h"

#include <windows.h>

#include <mutex>

namespace platform {
namespace {

std::mutex& sinkLock() {
  static std::mutex lock;
  return lock;
}

DebugSink& currentSink() {
  static DebugSink sink;
  return sink;
}

void writeStderr(const std::string& line) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    DWORD n = 0;
    DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
    if (!::WriteFile(err, p, chunk, &n, nullptr) || n == 0) return;  // diagnostics never stop the host
    p += n;
    left -= n;
  }
}

}  // namespace

void debugOutput(std::string_view text) {
  std::lock_guard<std::mutex> guard(sinkLock());
  if (currentSink()) {
    currentSink()(text);
    return;
  }
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeStderr(line);
  ::OutputDebugStringW(fromUtf8(line).c_str());
}

void debugOutputW(std::wstring_view text) { debugOutput(toUtf8(text)); }

void setDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> guard(sinkLock());
  currentSink() = std::move(sink);
}

}  // namespace platform
