// Timer queues: periodic routines on threads of the service.
//
// A timer's routine first runs dueMs after the timer is made, then every
// periodMs (0: once). Runs of one timer never overlap; when a run is late,
// missed periods are skipped rather than run back to back. Deleting a timer
// waits for a run that has begun, and no run starts afterwards; deleting a
// queue deletes its timers. Nothing busy-waits.
#pragma once

namespace platform {

class TimerQueue;
class QueueTimer;
using TimerQueueHandle = TimerQueue*;
using TimerHandle = QueueTimer*;

// param is what the timer was made with; fired is always true (the routine
// runs because its time came).
using TimerRoutine = void (*)(void* param, bool fired);

// Null when the queue cannot be made.
TimerQueueHandle createTimerQueue();

// False, and *timer null, when the queue or routine is missing or no thread
// can be started.
bool createTimerQueueTimer(TimerHandle* timer, TimerQueueHandle queue, TimerRoutine routine, void* param,
                           unsigned dueMs, unsigned periodMs);

// Waits until a run that has begun returns. Called from the timer's own
// routine it cannot wait for itself: the timer then ends when that run
// returns. False for a timer that is not in the queue.
bool deleteTimerQueueTimer(TimerQueueHandle queue, TimerHandle timer);

// Deletes every timer of the queue as deleteTimerQueueTimer does, then the queue.
bool deleteTimerQueue(TimerQueueHandle queue);

}  // namespace platform
