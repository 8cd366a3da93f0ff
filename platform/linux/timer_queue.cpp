#include "platform/timer_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

using Clock = std::chrono::steady_clock;

// Each timer runs on a thread of its own, which sleeps until the next due
// time; that keeps runs of one timer in sequence and lets a slow routine
// delay no other timer.
class QueueTimer {
 public:
  QueueTimer(TimerRoutine routine, void* param, unsigned dueMs, unsigned periodMs)
      : routine_(routine), param_(param), period_(periodMs),
        next_(Clock::now() + std::chrono::milliseconds(dueMs)) {}

  bool start() {
    try {
      thread_ = std::thread([this] { loop(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Stops the timer; waits for a running routine unless called from it.
  // Returns true when the caller must free the timer, false when the
  // timer's own thread will once the routine returns.
  bool stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      std::lock_guard<std::mutex> guard(lock_);
      freeOnExit_ = true;
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      if (!wake_.wait_until(guard, next_, [this] { return cancelled_; })) {
        guard.unlock();
        routine_(param_, true);
        guard.lock();
        if (cancelled_ || period_.count() == 0) break;
        auto now = Clock::now();
        next_ += period_;
        if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
        continue;
      }
      break;
    }
    if (freeOnExit_) {
      guard.unlock();
      delete this;
      return;
    }
    // A one-shot timer that has run waits here for its deletion.
    wake_.wait(guard, [this] { return cancelled_; });
    if (freeOnExit_) {
      guard.unlock();
      delete this;
    }
  }

  const TimerRoutine routine_;
  void* const param_;
  const std::chrono::milliseconds period_;
  Clock::time_point next_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  bool freeOnExit_ = false;
  std::thread thread_;
};

class TimerQueue {
 public:
  std::mutex lock;
  std::vector<QueueTimer*> timers;
};

TimerQueueHandle createTimerQueue() { return new (std::nothrow) TimerQueue; }

bool createTimerQueueTimer(TimerHandle* timer, TimerQueueHandle queue, TimerRoutine routine, void* param,
                           unsigned dueMs, unsigned periodMs) {
  if (timer == nullptr) return false;
  *timer = nullptr;
  if (queue == nullptr || routine == nullptr) return false;
  auto made = std::make_unique<QueueTimer>(routine, param, dueMs, periodMs);
  std::lock_guard<std::mutex> guard(queue->lock);
  if (!made->start()) return false;
  queue->timers.push_back(made.get());
  *timer = made.release();
  return true;
}

bool deleteTimerQueueTimer(TimerQueueHandle queue, TimerHandle timer) {
  if (queue == nullptr || timer == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    auto it = std::find(queue->timers.begin(), queue->timers.end(), timer);
    if (it == queue->timers.end()) return false;
    queue->timers.erase(it);
  }
  // Outside the queue's lock: a routine may itself use the queue.
  if (timer->stop()) delete timer;
  return true;
}

bool deleteTimerQueue(TimerQueueHandle queue) {
  if (queue == nullptr) return false;
  std::vector<QueueTimer*> timers;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    timers.swap(queue->timers);
  }
  for (QueueTimer* timer : timers) {
    if (timer->stop()) delete timer;
  }
  delete queue;
  return true;
}

}  // namespace platform
