#include "platform/version_info.h"

#include "platform/common/backend.h"

#include <mutex>

namespace platform {

std::string executablePath(int* error) {
  // The path is looked up once: every version request asks for it.
  static std::mutex lock;
  static std::string found;
  std::lock_guard<std::mutex> guard(lock);
  if (found.empty()) found = backend::lookUpExecutablePath(error);
  return found;
}

}  // namespace platform
