// The QEL IR receiver's read thread: reads the base's scrambled 6-byte frames
// from the bridge, unscrambles them and queues them for the receiver's poll
// timer.
#pragma once

#include "platform/hid_uart.h"
#include "receivers/protocol/read_thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QELReadUSB_QELIR {
 public:
  using Frame = std::vector<unsigned char>;
  static constexpr size_t kFrameSize = 6;

  QELReadUSB_QELIR();
  // Stops and waits for a thread that still runs, so the object is never
  // freed under it.
  virtual ~QELReadUSB_QELIR();
  QELReadUSB_QELIR(const QELReadUSB_QELIR&) = delete;
  QELReadUSB_QELIR& operator=(const QELReadUSB_QELIR&) = delete;

  // Clears m_bStop and starts a thread running Run with this object; false
  // only when the system cannot start a thread.
  bool startThread();
  // Sets m_bStop and waits until Run has returned; false when it still runs
  // after the time-out (a read ends at the latest at the bridge's time-out).
  bool stopThread(std::chrono::milliseconds timeout);
  std::optional<int> exitCode() const { return m_thrBaseResponse.exitCode(); }

  // Every queued frame in arrival order, leaving the queue empty.
  std::vector<Frame> takeFrames();

  // The thread procedure; param is the object. -1 without a device, else 0.
  static int Run(void* param);

  // A wire frame unscrambled: [':', byte 1, pad high, pad low, byte 4, key].
  // Nothing when its seed byte puts the frame outside the scramble table.
  static std::optional<std::array<unsigned char, kFrameSize>> unscramble(const unsigned char raw[kFrameSize]);

  ReadThreadHandle m_thrBaseResponse;
  // Guards m_frameQueue, held for one append or one copy-and-clear.
  std::unique_ptr<std::mutex> m_pQueueLock;
  // Not owned; set by the receiver before startThread.
  HidUartDevice m_hDevice = nullptr;
  std::atomic<bool> m_bStop{false};
  std::vector<Frame> m_frameQueue;

 private:
  void readLoop();
};

// The QEL IR link's scramble table, 133 values, shared by the keypads and
// the base.
extern const std::string m_irScrambleTable;
