// The PELM RF receiver's read thread: reads scrambled frames from the bridge,
// unscrambles and checks them and queues the good ones for the receiver's
// poll timer.
#pragma once

#include "platform/hid_uart.h"
#include "receivers/protocol/read_thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QELReadUSB {
 public:
  using Frame = std::vector<unsigned char>;

  QELReadUSB();
  // Stops and waits for a thread that still runs, so the object is never
  // freed under it.
  virtual ~QELReadUSB();
  QELReadUSB(const QELReadUSB&) = delete;
  QELReadUSB& operator=(const QELReadUSB&) = delete;

  // Clears m_bStop and starts a thread running Run with this object. A
  // second call while the thread runs starts no other. False only when the
  // system cannot start a thread.
  bool startThread();

  // The owner's stop: sets m_bStop and waits until Run has returned (at the
  // latest the device's read time-out after the call). False when the thread
  // is still running after the time-out.
  bool stopThread(std::chrono::milliseconds timeout);

  // Run's exit code once it has returned on the thread.
  std::optional<int> exitCode() const { return m_thrBaseResponse.exitCode(); }

  // The poll timer's hand-over: every queued frame in arrival order, leaving
  // the queue empty.
  std::vector<Frame> takeFrames();
  // Before a request is written: forget what is queued.
  void dropFrames();

  // The thread procedure; param is the object. -1 without a device, else 0.
  static int Run(void* param);

  ReadThreadHandle m_thrBaseResponse;
  // Guards m_frameQueue, held for one append or one copy-and-clear.
  std::unique_ptr<std::mutex> m_pQueueLock;
  // Not owned; set by the receiver before startThread.
  HidUartDevice m_hDevice = nullptr;
  std::atomic<bool> m_bStop{false};
  // Complete frames, [0x02, directive, LEN, payload, CRC high, CRC low].
  std::vector<Frame> m_frameQueue;

 private:
  void readLoop();
};
