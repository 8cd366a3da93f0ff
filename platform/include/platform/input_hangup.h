// Tells when the writer of a pipe has gone, even while nobody reads it: a
// reader busy with a request would learn that the browser has closed its
// end only once it is done and reads again.
#pragma once

#include "platform/std_streams.h"

#include <functional>
#include <memory>

namespace platform {

class InputHangUpWatch {
 public:
  // onHangUp runs once, on the watch's own thread, when stream's writer has
  // gone (bytes may still wait unread); never for a stream that cannot hang up.
  InputHangUpWatch(StreamHandle stream, std::function<void()> onHangUp);
  // Stops watching; destroy it before the stream is closed.
  ~InputHangUpWatch();
  InputHangUpWatch(const InputHangUpWatch&) = delete;
  InputHangUpWatch& operator=(const InputHangUpWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
