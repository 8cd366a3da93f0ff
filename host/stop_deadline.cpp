#include "host/stop_deadline.h"

#include "platform/debug_output.h"

#include <cstdlib>
#include <string>

StopDeadline::~StopDeadline() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancel_ = true;
  }
  cancelled_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void StopDeadline::arm() {
  std::lock_guard<std::mutex> guard(lock_);
  armed_ = true;
}

bool StopDeadline::armed() {
  std::lock_guard<std::mutex> guard(lock_);
  return armed_;
}

void StopDeadline::begin() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!armed_ || begun_) return;
  begun_ = true;
  deadline_ = Clock::now() + limit_;
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (...) {
    // No watcher: the stop runs unbounded, as it would have anyway.
  }
}

StopDeadline::Clock::time_point StopDeadline::deadline() {
  std::lock_guard<std::mutex> guard(lock_);
  return begun_ ? deadline_ : Clock::now() + limit_;
}

void StopDeadline::watch() {
  std::unique_lock<std::mutex> guard(lock_);
  if (cancelled_.wait_until(guard, deadline_, [this] { return cancel_; })) return;
  guard.unlock();
  // Said from a thread of its own: standard error may be a full pipe as well,
  // and the end must not wait for it.
  std::thread([ms = limit_.count()] {
    platform::debugOutput("The stop has not finished within " + std::to_string(ms) + " ms: the host ends now.");
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::_Exit(0);
}
