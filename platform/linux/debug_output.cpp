#include "platform/common/backend.h"

#include <unistd.h>

#include <cerrno>

namespace platform::backend {

void writeDiagnostic(std::string_view line) {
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

}  // namespace platform::backend
