// A pipe's writer has gone when PeekNamedPipe says the pipe is broken. A
// pipe has no event for that, so the watch looks every 100 ms, and a stop
// event ends its wait at once.
#include "platform/input_hangup.h"

#include <windows.h>

#include <thread>

namespace platform {

struct InputHangUpWatch::State {
  HANDLE pipe = nullptr;
  std::function<void()> onHangUp;
  HANDLE stop = nullptr;
  std::thread thread;

  void run() {
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) onHangUp();
        return;  // broken, or not a pipe that can tell
      }
      if (::WaitForSingleObject(stop, 100) != WAIT_TIMEOUT) return;
    }
  }
};

InputHangUpWatch::InputHangUpWatch(StreamHandle stream, std::function<void()> onHangUp) : state_(new State) {
  state_->pipe = reinterpret_cast<HANDLE>(stream);
  state_->onHangUp = std::move(onHangUp);
  if (stream == kInvalidStream || ::GetFileType(state_->pipe) != FILE_TYPE_PIPE) return;
  state_->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state_->stop) return;
  try {
    state_->thread = std::thread([s = state_.get()] { s->run(); });
  } catch (...) {
    // Without the watch the reader still sees the end when it reads again.
  }
}

InputHangUpWatch::~InputHangUpWatch() {
  if (state_->thread.joinable()) {
    ::SetEvent(state_->stop);
    state_->thread.join();
  }
  if (state_->stop) ::CloseHandle(state_->stop);
}

}  // namespace platform
