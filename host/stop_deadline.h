// Bounds the host's stop: once it has begun, the process is gone within the
// limit whatever the browser and the display do. A reply blocked on a full
// standard output that nobody reads, or an X display that never answers,
// would otherwise hold the stop for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class StopDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StopDeadline(std::chrono::milliseconds limit) : limit_(limit) {}
  // Called as the process ends in order: the deadline is called off.
  ~StopDeadline();
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // Only the process's own start-up arms it: code that runs the window's stop
  // inside another program (a test) must not end that program.
  void arm();
  // Once armed, the first call starts the clock; later calls change nothing.
  // When the limit passes the process ends at once with code 0.
  void begin();
  bool armed();
  // When the process will be ended; the limit from now while not begun.
  Clock::time_point deadline();

 private:
  void watch();

  const std::chrono::milliseconds limit_;
  std::mutex lock_;
  std::condition_variable cancelled_;
  bool armed_ = false;
  bool begun_ = false;
  bool cancel_ = false;
  Clock::time_point deadline_{};
  std::thread watcher_;
};
