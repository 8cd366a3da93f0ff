/*
 * Creates and deletes a driver's timer queue and its one timer, using null handles to record what
 * exists, so repeated calls do no harm.
 */
#include "receivers/protocol/poll_timer.h"

#include "platform/debug_output.h"

namespace {

void log(const char* text) {
  if (text) platform::debugOutput(text);
}

}  // namespace

bool startPollTimer(platform::TimerQueueHandle& queue, platform::TimerHandle& timer, platform::TimerRoutine routine,
                    void* receiver, unsigned dueMs, unsigned periodMs, const PollTimerTexts& texts) {
  if (queue == nullptr) {
    queue = platform::createTimerQueue();
    if (queue == nullptr) {
      log(texts.queueFailed);
      return false;
    }
  }
  // A timer that exists keeps its routine and periods; the new arguments are ignored.
  if (timer != nullptr) return true;
  if (!platform::createTimerQueueTimer(&timer, queue, routine, receiver, dueMs, periodMs)) {
    log(texts.timerFailed);
    // The queue is kept, so the next call retries just the timer.
    timer = nullptr;
    return false;
  }
  return true;
}

void deletePollTimer(platform::TimerQueueHandle queue, platform::TimerHandle& timer, const PollTimerTexts& texts) {
  if (timer == nullptr) return;
  log(platform::deleteTimerQueueTimer(queue, timer) ? texts.timerDeleted : texts.timerNotDeleted);
  // Cleared even when the deletion failed, so the same handle is never deleted twice.
  timer = nullptr;
}

void deletePollTimerQueue(platform::TimerQueueHandle& queue, platform::TimerHandle& timer,
                          const PollTimerTexts& texts) {
  // The timer belongs to the queue, so it must go first.
  deletePollTimer(queue, timer, texts);
  if (queue == nullptr) return;
  log(platform::deleteTimerQueue(queue) ? texts.queueDeleted : texts.queueNotDeleted);
  queue = nullptr;
}
