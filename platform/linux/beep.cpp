/*
 * Sounds the terminal bell by writing one BEL character to the controlling terminal, unless a hook
 * is installed, which then runs in its place.
 */
#include "platform/beep.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace platform {
namespace {

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

}  // namespace

void messageBeep() {
  {
    std::lock_guard<std::mutex> guard(hookLock());
    if (hook()) {
      // Runs with the lock held, so a hook must not call messageBeep or setBeepHookForTesting.
      hook()();
      return;
    }
  }
  // Never standard output or error: those carry frames and the log.
  int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const char bell = '\a';
  (void)!::write(fd, &bell, 1);
  ::close(fd);
}

void setBeepHookForTesting(std::function<void()> h) {
  std::lock_guard<std::mutex> guard(hookLock());
  hook() = std::move(h);
}

}  // namespace platform
