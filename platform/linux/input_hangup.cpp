#include "platform/input_hangup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace platform {

struct InputHangUpWatch::State {
  StreamHandle stream = kInvalidStream;
  std::function<void()> onHangUp;
  int stop = -1;
  std::thread thread;

  void run() {
    for (;;) {
      // No events asked on the stream: poll reports its hang-up and errors
      // only, so unread bytes do not wake the watch.
      pollfd fds[2] = {{static_cast<int>(stream), 0, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        onHangUp();
        return;
      }
      if (fds[0].revents & POLLNVAL) return;
    }
  }
};

InputHangUpWatch::InputHangUpWatch(StreamHandle stream, std::function<void()> onHangUp) : state_(new State) {
  state_->stream = stream;
  state_->onHangUp = std::move(onHangUp);
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  if (stream < 0 || state_->stop < 0) return;
  try {
    state_->thread = std::thread([s = state_.get()] { s->run(); });
  } catch (...) {
    // Without the watch the reader still sees the end when it reads again.
  }
}

InputHangUpWatch::~InputHangUpWatch() {
  if (state_->thread.joinable()) {
    uint64_t one = 1;
    while (::write(state_->stop, &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  if (state_->stop >= 0) ::close(state_->stop);
}

}  // namespace platform
