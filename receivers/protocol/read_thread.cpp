/*
 * Runs one procedure on a thread and passes its exit code through a State shared by both sides.
 */
#include "receivers/protocol/read_thread.h"

#include <system_error>

bool ReadThreadHandle::start(Procedure procedure, void* param) {
  if (thread_.joinable()) return false;
  auto state = std::make_shared<State>();
  try {
    thread_ = std::thread([state, procedure, param] {
      int code = procedure(param);
      std::lock_guard<std::mutex> guard(state->lock);
      state->exitCode = code;
      state->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  // Replaced only after a successful start, so a failed one leaves the previous exit code
  // readable.
  state_ = std::move(state);
  return true;
}

bool ReadThreadHandle::wait(std::chrono::milliseconds timeout) {
  if (!state_) return true;
  std::unique_lock<std::mutex> guard(state_->lock);
  // The predicate covers a procedure that ended before the wait, and spurious wake-ups.
  return state_->ended.wait_for(guard, timeout, [this] { return state_->exitCode.has_value(); });
}

std::optional<int> ReadThreadHandle::exitCode() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->exitCode;
}

void ReadThreadHandle::close() {
  // state_ stays, so exitCode still answers after closing.
  if (thread_.joinable()) thread_.join();
}
