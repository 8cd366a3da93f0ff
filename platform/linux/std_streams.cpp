#include "platform/std_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <vector>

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

namespace {

// Readable once endReads has been called, and for good: it wakes the reads
// that wait while their stream is being ended.
int endReadsSignal() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

bool endReads(StreamHandle stream) {
  if (stream < 0) return false;
  int ended[2];
  if (::pipe2(ended, O_CLOEXEC) != 0) return false;
  ::close(ended[1]);  // a pipe without a writer reads as ended
  bool ok = ::dup2(ended[0], stream) >= 0;
  ::close(ended[0]);
  uint64_t one = 1;
  if (ok && endReadsSignal() >= 0) {
    while (::write(endReadsSignal(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  return ok;
}

IoResult readStream(StreamHandle stream, void* buffer, size_t size) {
  IoResult r;
  // Wait for data together with the end signal: a stream ended while this
  // read waits is then read again, as what it is now.
  bool watchEnd = stream >= 0 && endReadsSignal() >= 0;  // poll() would skip a negative descriptor
  while (watchEnd) {
    pollfd fds[2] = {{stream, POLLIN, 0}, {endReadsSignal(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) break;
    watchEnd = false;  // only the signal fired: wait on the stream alone from here
  }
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

namespace {

// False, with errno kept, when the wait itself fails.
bool waitUntilWritable(StreamHandle stream) {
  const int saved = errno;
  for (;;) {
    pollfd p = {stream, POLLOUT, 0};
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;  // writable, or an error the next write reports
    if (n < 0 && errno == EINTR) continue;
    errno = saved;
    return false;
  }
}

}  // namespace

IoResult writeStream(StreamHandle stream, const void* buffer, size_t size) {
  ConstBuffer one{buffer, size};
  return writeStream(stream, &one, 1);
}

IoResult writeStream(StreamHandle stream, const ConstBuffer* buffers, size_t count) {
  constexpr size_t kMaxPerCall = 1024;  // the kernel's limit of buffers for one writev
  IoResult r;
  iovec few[16];
  std::vector<iovec> many;
  iovec* left = few;
  if (count > std::size(few)) {
    many.resize(count);
    left = many.data();
  }
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (buffers[i].size) left[total++] = {const_cast<void*>(buffers[i].data), buffers[i].size};
  }
  size_t first = 0;
  while (first < total) {
    const int n = static_cast<int>(std::min(total - first, kMaxPerCall));
    ssize_t w = ::writev(stream, left + first, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A non-blocking stream that is full: wait until it takes more, so a
      // frame is never cut short.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(stream)) continue;
      r.error = errno;
      return r;
    }
    if (w == 0) {
      r.error = EIO;
      return r;
    }
    r.count += static_cast<size_t>(w);
    // Step over what went out: whole buffers, then part of the next.
    auto done = static_cast<size_t>(w);
    while (first < total && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (done) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  r.ok = true;
  return r;
}

bool closeStream(StreamHandle stream) { return stream >= 0 && ::close(stream) == 0; }

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

int lastErrorCode() { return errno; }

}  // namespace platform
