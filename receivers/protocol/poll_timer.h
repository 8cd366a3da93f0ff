// The poll timer of a connected receiver: a timer-queue timer whose routine
// runs on a thread-pool thread, first soon after it is made, then at its
// period. Each driver keeps its own handles and its own log texts.
#pragma once

#include "platform/timer_queue.h"

// What a driver writes at each step; null writes nothing.
struct PollTimerTexts {
  const char* queueFailed;
  const char* timerFailed;
  const char* timerDeleted = nullptr;
  const char* timerNotDeleted = nullptr;
  const char* queueDeleted = nullptr;
  const char* queueNotDeleted = nullptr;
};

// Makes the queue unless there is one, then the timer unless there is one;
// false when either cannot be had (the timer handle is then null).
bool startPollTimer(platform::TimerQueueHandle& queue, platform::TimerHandle& timer, platform::TimerRoutine routine,
                    void* receiver, unsigned dueMs, unsigned periodMs, const PollTimerTexts& texts);

// Deletes the timer, waiting for a routine that is running; the handle
// becomes null.
void deletePollTimer(platform::TimerQueueHandle queue, platform::TimerHandle& timer, const PollTimerTexts& texts);

// Deletes the queue (its timer first, when there is one); both handles
// become null.
void deletePollTimerQueue(platform::TimerQueueHandle& queue, platform::TimerHandle& timer,
                          const PollTimerTexts& texts);
