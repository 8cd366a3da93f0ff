/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls of a callback on a thread of its own. The signals
 * are blocked, so they stay pending until that thread reads them from a signalfd, and the callback
 * runs as ordinary code, not inside a signal handler. The destructor ends the thread through an
 * eventfd and joins it. A second class only blocks the same signals for as long as it lives.
 */
#include "platform/termination.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace platform {

namespace {

sigset_t requestSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);  // the terminal or session went: stop in order too
  return set;
}

const char* signalName(uint32_t signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

}  // namespace

struct TerminationWatch::State {
  std::function<void(const char*)> onRequest;
  int signals = -1;
  int stop = -1;
  std::thread thread;

  void run() {
    for (;;) {
      pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop is looked at first, so a request that arrives together with it is left unread.
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (fds[0].revents && ::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onRequest(signalName(info.ssi_signo));
      }
    }
  }
};

TerminationWatch::TerminationWatch(std::function<void(const char*)> onRequest) : state_(new State) {
  state_->onRequest = std::move(onRequest);
  sigset_t set = requestSignals();
  // Blocked here and so in every thread started from now on: the signals wait
  // in the process until the watch reads them.
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return;
  state_->signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  if (state_->signals >= 0 && state_->stop >= 0) {
    try {
      // The thread holds a bare pointer to the State; the join in the destructor keeps that
      // pointer good until run returns.
      state_->thread = std::thread([s = state_.get()] { s->run(); });
    } catch (...) {
    }
  }
  // Without a watch the signals keep their usual effect.
  if (!state_->thread.joinable()) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TerminationWatch::~TerminationWatch() {
  if (state_->thread.joinable()) {
    uint64_t one = 1;
    while (::write(state_->stop, &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  if (state_->signals >= 0) ::close(state_->signals);
  if (state_->stop >= 0) ::close(state_->stop);
}

bool TerminationWatch::watching() const { return state_->thread.joinable(); }

struct TerminationRequestsBlocked::State {
  sigset_t before;
  bool blocked = false;
};

TerminationRequestsBlocked::TerminationRequestsBlocked() : state_(new State) {
  sigset_t set = requestSignals();
  state_->blocked = ::pthread_sigmask(SIG_BLOCK, &set, &state_->before) == 0;
}

TerminationRequestsBlocked::~TerminationRequestsBlocked() {
  // A signal mask belongs to one thread, so the object must end on the thread that made it.
  // Putting back the earlier mask, not unblocking, lets these objects nest.
  if (state_->blocked) ::pthread_sigmask(SIG_SETMASK, &state_->before, nullptr);
}

}  // namespace platform
