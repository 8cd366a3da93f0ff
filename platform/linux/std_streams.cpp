#include "platform/std_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace platform {

StreamHandle standardInput() {
  int fd = ::fileno(stdin);
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return kInvalidStream;
  return fd;
}

StreamHandle frameOutput() {
  static std::once_flag once;
  static StreamHandle frames = kInvalidStream;
  std::call_once(once, [] {
    std::fflush(stdout);
    int fd = ::fileno(stdout);
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return;
    int priv = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (priv < 0) return;
    // Anything printed to descriptor 1 from now on lands in the log, not in a frame.
    if (::dup2(STDERR_FILENO, fd) < 0) {
      int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (devnull >= 0) {
        ::dup2(devnull, fd);
        ::close(devnull);
      }
    }
    frames = priv;
  });
  return frames;
}

bool setBinaryMode(StreamHandle stream) { return stream >= 0; }

IoResult readStream(StreamHandle stream, void* buffer, size_t size) {
  IoResult r;
  for (;;) {
    ssize_t n = ::read(stream, buffer, size);
    if (n >= 0) {
      r.ok = true;
      r.count = static_cast<size_t>(n);
      return r;
    }
    if (errno == EINTR) continue;
    r.error = errno;
    return r;
  }
}

IoResult writeStream(StreamHandle stream, const void* buffer, size_t size) {
  IoResult r;
  const char* p = static_cast<const char*>(buffer);
  while (r.count < size) {
    ssize_t n = ::write(stream, p + r.count, size - r.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    if (n == 0) {
      r.error = EIO;
      return r;
    }
    r.count += static_cast<size_t>(n);
  }
  r.ok = true;
  return r;
}

bool closeStream(StreamHandle stream) { return stream >= 0 && ::close(stream) == 0; }

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

int lastErrorCode() { return errno; }

}  // namespace platform
