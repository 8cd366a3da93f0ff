#include "platform/debug_output.h"

#include "platform/common/backend.h"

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

}  // namespace

void debugOutput(std::string_view text) {
  std::lock_guard<std::mutex> guard(sinkLock());
  if (currentSink()) {
    currentSink()(text);
    return;
  }
  if (!text.empty() && text.back() == '\n') {
    backend::writeDiagnostic(text);
    return;
  }
  // The line feed goes out in the same write; most lines fit on the stack.
  char small[512];
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\n';
    backend::writeDiagnostic(std::string_view(small, text.size() + 1));
    return;
  }
  std::string line(text);
  line.push_back('\n');
  backend::writeDiagnostic(line);
}

void debugOutputW(std::wstring_view text) { debugOutput(toUtf8(text)); }

void setDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> guard(sinkLock());
  currentSink() = std::move(sink);
}

}  // namespace platform
