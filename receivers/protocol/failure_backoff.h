// The pause of a read loop after a failed read. A device that fails every
// read at once (unplugged) would otherwise turn the loop into a spin;
// failures back off, doubling up to a second, until a read works again. The
// pause ends early when the stop flag is set.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

class FailureBackoff {
 public:
  void failed(const std::atomic<bool>& stop) {
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
    auto until = std::chrono::steady_clock::now() + delay_;
    while (!stop && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kSlice, until - std::chrono::steady_clock::now()));
    }
  }
  void succeeded() { delay_ = {}; }

  static constexpr std::chrono::milliseconds kFirst{20};
  static constexpr std::chrono::milliseconds kLongest{1000};

 private:
  static constexpr std::chrono::milliseconds kSlice{20};
  std::chrono::milliseconds delay_{0};
};
