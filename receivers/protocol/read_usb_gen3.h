// The RF Gen3 receiver's read thread: reads 64-byte input reports from the
// HID device, checks them (length, kind, CRC) and queues the good ones for
// the receiver's poll timer.
#pragma once

#include "receivers/protocol/read_thread.h"


struct hid_device_;

class QELReadUSBGen3 : public QELReadThread<hid_device_*> {
 public:
  // How long one read waits for a report.
  static constexpr int kReadTimeoutMs = 1500;
  // Every this many time-outs one is logged.
  static constexpr int kTimeoutsPerLog = 8;

  QELReadUSBGen3();
  // Stops and waits for a thread that still runs, so the object is never
  // freed under it.
  ~QELReadUSBGen3() override;

  // How long a read waits for a report before it counts as a time-out; tests
  // shorten it.
  int m_readTimeoutMs = kReadTimeoutMs;

 private:
  // A stop is seen within this long while a read waits.
  static constexpr int kStopCheckMs = 100;
  static constexpr int kStopped = -2;
  // hid_read_timeout's result for one report, or kStopped.
  int readReport(hid_device_* device, unsigned char* buffer);
  void readLoop() override;
  bool deviceAnswers() override;
};
