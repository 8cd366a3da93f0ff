// The RF Gen3 receiver's read thread: reads 64-byte input reports from the
// HID device, checks them (length, kind, CRC) and queues the good ones for
// the receiver's poll timer.
#pragma once

#include "receivers/protocol/read_thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct hid_device_;

class QELReadUSBGen3 {
 public:
  using Frame = std::vector<unsigned char>;
  // How long one read waits for a report.
  static constexpr int kReadTimeoutMs = 1500;
  // Every this many time-outs one is logged.
  static constexpr int kTimeoutsPerLog = 8;

  QELReadUSBGen3();
  // Stops and waits for a thread that still runs, so the object is never
  // freed under it.
  virtual ~QELReadUSBGen3();
  QELReadUSBGen3(const QELReadUSBGen3&) = delete;
  QELReadUSBGen3& operator=(const QELReadUSBGen3&) = delete;

  // Clears m_bStop and starts a thread running Run with this object; a
  // second call while it runs starts no other. False when no thread starts.
  bool startThread();
  // Sets m_bStop and waits until Run has returned (at the latest one read
  // time-out after the call). False when it still runs after the time-out.
  bool stopThread(std::chrono::milliseconds timeout);
  std::optional<int> exitCode() const { return m_thrBaseResponse.exitCode(); }

  // Every queued report in arrival order, leaving the queue empty.
  std::vector<Frame> takeFrames();

  // The thread procedure; param is the object. -1 without a device, else 0.
  static int Run(void* param);

  ReadThreadHandle m_thrBaseResponse;
  // Guards m_frameQueue, held for one append or one copy-and-clear.
  std::unique_ptr<std::mutex> m_pQueueLock;
  // Not owned; set by the receiver before startThread.
  hid_device_* m_hDevice = nullptr;
  std::atomic<bool> m_bStop{false};
  // Good 64-byte reports, 0x80 votes and 0x90 replies.
  std::vector<Frame> m_frameQueue;
  // How long a read waits for a report before it counts as a time-out; tests
  // shorten it.
  int m_readTimeoutMs = kReadTimeoutMs;

 private:
  // A stop is seen within this long while a read waits.
  static constexpr int kStopCheckMs = 100;
  static constexpr int kStopped = -2;
  // hid_read_timeout's result for one report, or kStopped.
  int readReport(hid_device_* device, unsigned char* buffer);
  void readLoop();
};
