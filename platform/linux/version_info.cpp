#include "platform/version_info.h"

#include "platform/common/backend.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

std::string backend::lookUpExecutablePath(int* error) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) {
    if (error) *error = errno;
    return {};
  }
  return std::string(buffer, static_cast<size_t>(n));
}

bool readFileVersion(const std::string&, const FixedFileInfo& builtIn, FixedFileInfo* out) {
  *out = builtIn;
  return true;
}

}  // namespace platform
