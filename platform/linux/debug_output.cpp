#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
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

void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log; diagnostics never stop the host
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void debugOutput(std::string_view text) {
  std::lock_guard<std::mutex> guard(sinkLock());
  if (currentSink()) {
    currentSink()(text);
    return;
  }
  if (!text.empty() && text.back() == '\n') {
    writeStderr(text);
    return;
  }
  // The line feed goes out in the same write; most lines fit on the stack.
  char small[512];
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\n';
    writeStderr(std::string_view(small, text.size() + 1));
    return;
  }
  std::string line(text);
  line.push_back('\n');
  writeStderr(line);
}

void debugOutputW(std::wstring_view text) { debugOutput(toUtf8(text)); }

void setDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> guard(sinkLock());
  currentSink() = std::move(sink);
}

}  // namespace platform
