// The thread handle of the read-thread objects (runs one procedure, keeps its
// exit code, can be waited for with a time limit), and the skeleton those
// objects share.
#pragma once

#include "platform/debug_output.h"
#include "receivers/protocol/failure_backoff.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// What one read-thread class writes about itself; each class keeps its own.
struct ReadThreadTexts {
  const char* runStarted;
  const char* runEnded;
  const char* threadStarting;  // null: nothing is written
  const char* destroyedWithThread;
  const char* destroyedWithoutThread;
};

// The shape the three read threads share: a thread that runs the class's
// read loop, the frame queue the owner's poll timer takes, the stop flag and
// the pause after failed reads. Device is the handle the loop reads from.
//
// A class derived from it calls endThread() first in its destructor, so the
// loop never runs on an object that is partly destroyed.
template <typename Device>
class QELReadThread {
 public:
  using Frame = std::vector<unsigned char>;

  virtual ~QELReadThread() { endThread(); }
  QELReadThread(const QELReadThread&) = delete;
  QELReadThread& operator=(const QELReadThread&) = delete;

  // Clears m_bStop and starts a thread running Run with this object. A
  // second call while the thread runs starts no other. False only when the
  // system cannot start a thread.
  bool startThread() {
    if (m_thrBaseResponse.valid()) {
      if (!m_thrBaseResponse.exitCode()) return true;  // still running
      m_thrBaseResponse.close();
    }
    if (texts_.threadStarting) platform::debugOutput(texts_.threadStarting);
    m_bStop = false;
    return m_thrBaseResponse.start(&QELReadThread::Run, this);
  }

  // The owner's stop: sets m_bStop and waits until Run has returned. False
  // when the thread is still running after the time-out.
  bool stopThread(std::chrono::milliseconds timeout) {
    m_bStop = true;
    return m_thrBaseResponse.wait(timeout);
  }

  // Run's exit code once it has returned on the thread.
  std::optional<int> exitCode() const { return m_thrBaseResponse.exitCode(); }

  // The poll timer's hand-over: every queued frame in arrival order, leaving
  // the queue empty.
  std::vector<Frame> takeFrames() {
    std::vector<Frame> frames;
    std::lock_guard<std::mutex> guard(*m_pQueueLock);
    frames.swap(m_frameQueue);
    return frames;
  }
  // Before a request is written: forget what is queued.
  void dropFrames() { takeFrames(); }

  // The device stopped answering as an unplugged one does; the loop has
  // ended and reads nothing more.
  bool deviceGone() const { return m_bDeviceGone; }

  // The thread procedure; param is the object. -1 without a device, else 0.
  static int Run(void* param) {
    auto* self = static_cast<QELReadThread*>(param);
    if (self == nullptr) return -1;
    platform::debugOutput(self->texts_.runStarted);
    if (self->m_hDevice == nullptr) {
      platform::debugOutput("\r\n ================ Device handle not set.  You must connect to the base.");
      return -1;
    }
    try {
      self->readLoop();
    } catch (...) {
      platform::debugOutput("\r\n ================ Exception occurred handling main loop of Run() method");
    }
    platform::debugOutput(self->texts_.runEnded);
    return 0;
  }

  ReadThreadHandle m_thrBaseResponse;
  // Guards m_frameQueue, held for one append or one copy-and-clear.
  std::unique_ptr<std::mutex> m_pQueueLock = std::make_unique<std::mutex>();
  // Not owned; set by the receiver before startThread.
  Device m_hDevice = nullptr;
  std::atomic<bool> m_bStop{false};
  std::vector<Frame> m_frameQueue;

  // Failed reads in a row after which a device that still seems to answer
  // counts as gone (one unplugged and plugged in again answers on a new
  // handle, never on this one); about five seconds with the pauses.
  static constexpr int kFailuresWhenGone = 10;

 protected:
  explicit QELReadThread(const ReadThreadTexts& texts) : texts_(texts) {}

  // Stops the thread and waits for it; writes the class's destructor line
  // once.
  void endThread() {
    if (ended_) return;
    ended_ = true;
    if (m_thrBaseResponse.valid()) {
      platform::debugOutput(texts_.destroyedWithThread);
      m_bStop = true;
      m_thrBaseResponse.close();
    } else {
      platform::debugOutput(texts_.destroyedWithoutThread);
    }
  }

  void queueFrame(Frame frame) {
    std::lock_guard<std::mutex> guard(*m_pQueueLock);
    m_frameQueue.push_back(std::move(frame));
  }

  // After a read that failed (not one that timed out): pauses, and tells
  // whether the device is gone, in which case the loop must end.
  bool readFailed() {
    if (++failures_ >= kFailuresWhenGone || !deviceAnswers()) {
      platform::debugOutput(
          "\r\n ================ The device does not answer any more (unplugged). The read thread ends.");
      m_bDeviceGone = true;
      return true;
    }
    backoff_.failed(m_bStop);
    return false;
  }
  void readSucceeded() {
    failures_ = 0;
    backoff_.succeeded();
  }

  virtual void readLoop() = 0;
  // A cheap question to the device, asked after a failed read: false when
  // it does not answer (unplugged).
  virtual bool deviceAnswers() = 0;

 private:
  const ReadThreadTexts& texts_;
  FailureBackoff backoff_;
  int failures_ = 0;
  bool ended_ = false;
  std::atomic<bool> m_bDeviceGone{false};
};
