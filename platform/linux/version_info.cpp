#include "platform/version_info.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

std::string executablePath(int* error) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) {
    if (error) *error = errno;
    return {};
  }
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace platform
