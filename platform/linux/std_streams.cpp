#include "platform/std_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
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

// A read that endReads must wake: the thread blocked in it is sent
// kWakeSignal, whose handler does nothing and is installed without
// SA_RESTART, so the read returns EINTR and is made again on what the
// descriptor is now. A read that never blocks costs one system call.
const int kWakeSignal = SIGURG;  // ignored by default: a stray one harms nothing

struct Waiter {
  pthread_t thread;
  StreamHandle stream;
  bool signalled;
};

std::mutex& waitersLock() {
  static std::mutex m;
  return m;
}

std::vector<Waiter*>& waiters() {
  static std::vector<Waiter*> w;
  return w;
}

thread_local volatile sig_atomic_t t_woken = 0;

void onWake(int) { t_woken = 1; }

// Once per process the handler, once per thread the signal unblocked.
void prepareWakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = onWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the blocked read must return
    ::sigaction(kWakeSignal, &sa, nullptr);
  });
  thread_local bool unblocked = false;
  if (!unblocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kWakeSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    unblocked = true;
  }
}

void addWaiter(Waiter* w) {
  std::lock_guard<std::mutex> guard(waitersLock());
  waiters().push_back(w);
}

void removeWaiter(Waiter* w) {
  bool signalled;
  {
    std::lock_guard<std::mutex> guard(waitersLock());
    auto& all = waiters();
    all.erase(std::find(all.begin(), all.end(), w));
    signalled = w->signalled;
  }
  // A wake sent is already pending here: take it now, so that it cannot cut
  // short a later call of this thread.
  while (signalled && !t_woken) ::sched_yield();
}

// Signals every thread still reading stream; false once there is none.
bool wakeWaiters(StreamHandle stream) {
  std::lock_guard<std::mutex> guard(waitersLock());
  bool any = false;
  for (Waiter* w : waiters()) {
    if (w->stream != stream) continue;
    w->signalled = true;
    ::pthread_kill(w->thread, kWakeSignal);
    any = true;
  }
  return any;
}

}  // namespace

bool endReads(StreamHandle stream) {
  if (stream < 0) return false;
  prepareWakeSignal();
  int ended[2];
  if (::pipe2(ended, O_CLOEXEC) != 0) return false;
  ::close(ended[1]);  // a pipe without a writer reads as ended
  bool ok = ::dup2(ended[0], stream) >= 0;
  ::close(ended[0]);
  if (!ok) return false;
  // A wake can land just before its read begins, so wake again until every
  // reader has come out; a read made from now on ends at once.
  while (wakeWaiters(stream)) {
    timespec pause = {0, 200 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

IoResult readStream(StreamHandle stream, void* buffer, size_t size) {
  IoResult r;
  prepareWakeSignal();
  Waiter me{::pthread_self(), stream, false};
  t_woken = 0;
  addWaiter(&me);
  for (;;) {
    ssize_t n = ::read(stream, buffer, size);
    if (n >= 0) {
      r.ok = true;
      r.count = static_cast<size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    r.error = errno;
    break;
  }
  const int saved = errno;
  removeWaiter(&me);
  errno = saved;
  return r;
}

namespace {

// False, with errno kept, when the wait itself fails.
bool waitUntilWritable(StreamHandle stream) {
  const int saved = errno;
  for (;;) {
    pollfd p = {static_cast<int>(stream), POLLOUT, 0};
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
