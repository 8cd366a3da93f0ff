// Requests to end the process from outside (on Linux SIGTERM, SIGINT and SIGHUP),
// turned into a call of the program's own, so that it can stop in order.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class TerminationWatch {
 public:
  // Create it before the threads that must not be interrupted are started:
  // they inherit that the requests are left to the watch. onRequest runs on
  // the watch's own thread, once per request, with the signal's name.
  explicit TerminationWatch(std::function<void(const char* what)> onRequest);
  // Stops watching. Requests that come later are ignored: the process is ending.
  ~TerminationWatch();

  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  bool watching() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// While alive, the calling thread takes no request to end the process; a
// thread started meanwhile never takes one either. For threads that start
// before the watch exists (at static initialisation): they must not be the
// ones the requests are delivered to, which would end the process at once.
class TerminationRequestsBlocked {
 public:
  TerminationRequestsBlocked();
  ~TerminationRequestsBlocked();
  TerminationRequestsBlocked(const TerminationRequestsBlocked&) = delete;
  TerminationRequestsBlocked& operator=(const TerminationRequestsBlocked&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
