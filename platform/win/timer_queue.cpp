// Timer queues on the system's own: CreateTimerQueue and its timers, whose
// callbacks run on the system's pool threads.
#include "platform/timer_queue.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class QueueTimer {
 public:
  TimerRoutine routine = nullptr;
  void* param = nullptr;
  HANDLE handle = nullptr;
  std::atomic<bool> running{false};
};

class TimerQueue {
 public:
  HANDLE handle = nullptr;
  std::mutex lock;
  std::vector<QueueTimer*> timers;
};

namespace {

thread_local QueueTimer* t_current = nullptr;

VOID CALLBACK onTimer(PVOID param, BOOLEAN) {
  auto* timer = static_cast<QueueTimer*>(param);
  // A run that is late while the one before still runs is skipped, not queued.
  if (timer->running.exchange(true)) return;
  t_current = timer;
  timer->routine(timer->param, true);
  t_current = nullptr;
  timer->running.store(false);
}

bool removeFrom(TimerQueue* queue, QueueTimer* timer) {
  std::lock_guard<std::mutex> guard(queue->lock);
  auto it = std::find(queue->timers.begin(), queue->timers.end(), timer);
  if (it == queue->timers.end()) return false;
  queue->timers.erase(it);
  return true;
}

void deleteTimer(TimerQueue* queue, QueueTimer* timer) {
  if (t_current == timer) {
    // Its own routine cannot wait for itself: the system signals the event
    // once this run (and any other begun) has returned, and the record goes then.
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done && (::DeleteTimerQueueTimer(queue->handle, timer->handle, done) ||
                 ::GetLastError() == ERROR_IO_PENDING)) {
      std::thread([timer, done] {
        ::WaitForSingleObject(done, INFINITE);
        ::CloseHandle(done);
        delete timer;
      }).detach();
      return;
    }
    if (done) ::CloseHandle(done);
    ::DeleteTimerQueueTimer(queue->handle, timer->handle, nullptr);
    return;  // the record is left: freeing it under a run could not be made safe
  }
  // INVALID_HANDLE_VALUE: wait until a run that has begun returns.
  while (!::DeleteTimerQueueTimer(queue->handle, timer->handle, INVALID_HANDLE_VALUE) &&
         ::GetLastError() != ERROR_IO_PENDING) {
    ::Sleep(1);
  }
  delete timer;
}

}  // namespace

TimerQueueHandle createTimerQueue() {
  HANDLE h = ::CreateTimerQueue();
  if (!h) return nullptr;
  auto* queue = new TimerQueue;
  queue->handle = h;
  return queue;
}

bool createTimerQueueTimer(TimerHandle* timer, TimerQueueHandle queue, TimerRoutine routine, void* param,
                           unsigned dueMs, unsigned periodMs) {
  if (!timer) return false;
  *timer = nullptr;
  if (!queue || !routine) return false;
  auto* t = new QueueTimer;
  t->routine = routine;
  t->param = param;
  std::lock_guard<std::mutex> guard(queue->lock);
  // The system counts whole milliseconds and can fire a fraction of one
  // early; one more keeps every run at or after its time.
  if (!::CreateTimerQueueTimer(&t->handle, queue->handle, onTimer, t, dueMs + 1, periodMs, WT_EXECUTEDEFAULT)) {
    delete t;
    return false;
  }
  queue->timers.push_back(t);
  *timer = t;
  return true;
}

bool deleteTimerQueueTimer(TimerQueueHandle queue, TimerHandle timer) {
  if (!queue || !timer || !removeFrom(queue, timer)) return false;
  deleteTimer(queue, timer);
  return true;
}

bool deleteTimerQueue(TimerQueueHandle queue) {
  if (!queue) return false;
  std::vector<QueueTimer*> timers;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    timers.swap(queue->timers);
  }
  for (QueueTimer* t : timers) deleteTimer(queue, t);
  ::DeleteTimerQueueEx(queue->handle, INVALID_HANDLE_VALUE);
  delete queue;
  return true;
}

}  // namespace platform
