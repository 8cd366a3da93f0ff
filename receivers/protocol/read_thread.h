// The thread handle of the read-thread objects: runs one procedure, keeps its
// exit code and can be waited for with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class ReadThreadHandle {
 public:
  using Procedure = int (*)(void* param);

  ReadThreadHandle() = default;
  ~ReadThreadHandle() { close(); }
  ReadThreadHandle(const ReadThreadHandle&) = delete;
  ReadThreadHandle& operator=(const ReadThreadHandle&) = delete;

  // Starts a thread running procedure(param); false when none could be
  // started or one is still held.
  bool start(Procedure procedure, void* param);

  // A thread is held (running, or ended and not yet closed).
  bool valid() const { return thread_.joinable(); }

  // True once the procedure has returned (at once when no thread is held).
  bool wait(std::chrono::milliseconds timeout);

  // The procedure's result once it has returned.
  std::optional<int> exitCode() const;

  // Waits for the procedure to return, then holds no thread.
  void close();

 private:
  struct State {
    std::mutex lock;
    std::condition_variable ended;
    std::optional<int> exitCode;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};
