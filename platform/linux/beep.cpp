#include "platform/common/backend.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform::backend {

void soundAlert() {
  // Never standard output or error: those carry frames and the log.
  int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const char bell = '\a';
  (void)!::write(fd, &bell, 1);
  ::close(fd);
}

}  // namespace platform::backend
