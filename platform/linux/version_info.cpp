#include "platform/version_info.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace platform {

std::string executablePath(int* error) {
  // The path is looked up once: every version request asks for it.
  static std::mutex lock;
  static std::string found;
  std::lock_guard<std::mutex> guard(lock);
  if (!found.empty()) return found;
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) {
    if (error) *error = errno;
    return {};
  }
  found.assign(buffer, static_cast<size_t>(n));
  return found;
}

bool readFileVersion(const std::string&, const FixedFileInfo& builtIn, FixedFileInfo* out) {
  *out = builtIn;
  return true;
}

}  // namespace platform
