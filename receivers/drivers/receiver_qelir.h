// The QEL IR receiver: an infrared base station behind a CP2110 HID-to-UART
// bridge that only ever talks: each keypad press is one scrambled 6-byte
// frame. The read thread queues the frames, the 100 ms poll timer turns each
// into a vote for the listener. Nothing is ever written to the base.
//
// Threads: every operation but TimerRoutine runs on the request thread (the
// destructor at shut-down on the main thread); TimerRoutine runs on the poll
// timer's thread and the read thread fills the frame queue.
#pragma once

#include "platform/hid_uart.h"
#include "platform/timer_queue.h"
#include "receivers/receiver.h"

#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>

class QELReadUSB_QELIR;

class QELReceiverQELIR : public QELReceiver {
 public:
  static constexpr uint16_t kVendorId = 0x10C4;
  static constexpr uint16_t kProductId = 0x8810;
  static constexpr uint16_t kSecondProductId = 0xEA80;
  static constexpr const char* kProductString = "CP2110 HID USB-to-UART Bridge";
  static constexpr uint32_t kBaudRate = 38400;
  static constexpr uint32_t kLinkTimeoutMs = 5000;
  static constexpr unsigned kTimerDueMs = 5;
  static constexpr unsigned kTimerPeriodMs = 100;

  QELReceiverQELIR() = default;
  ~QELReceiverQELIR() override;
  QELReceiverQELIR(const QELReceiverQELIR&) = delete;
  QELReceiverQELIR& operator=(const QELReceiverQELIR&) = delete;

  // The receiver interface, in its slot order.
  Json::Value getKeypressCounts() override;
  Json::Value start() override;
  void stop() override;
  bool connect(std::string id, bool bBeginReadThread) override;
  bool disconnect() override { return DisconnectBase(); }
  void assignCallback(ListenerFunction listener, void* user) override;
  Json::Value getSerialNumberList() override;
  Json::Value getFactorySerialNumberList() override;
  bool startTrainingMode() override { return false; }
  Json::Value getSettings() override;
  bool setSettings(int /*channel*/) override { return false; }
  bool train(std::string /*serialNumber*/, int /*padNumber*/) override { return false; }
  bool resetKeyPressCounts() override { return false; }
  bool isDeviceGone() override;

  // Bridge device 0 opened and closed again: a DriverScanReply.
  static Json::Value scan();
  // The bridge at deviceNum, of either product id, with the chip's own
  // product string (or none readable); null otherwise.
  static HidUartDevice open(int deviceNum);

  bool connect(int deviceNum, bool bBeginReadThread);
  // False when a timer queue already exists or no timer could be made.
  bool createTimer();
  // Timer, timer queue, read thread, then the bridge. False when the bridge
  // did not close (or none was open).
  bool DisconnectBase();

  static void TimerRoutine(void* receiver, bool fired);
  // '0' and ch2: ch2 - 0x30; otherwise 16 x (ch1 & 0x0F) + (ch2 & 0x0F), on 8 bits.
  static char decodePadId(char ch1, char ch2);
  // [{"keyid", "padid"}]; null for an empty pad id.
  static Json::Value makeVoteJson(std::string padId, unsigned char keyCode);

  ListenerFunction m_listener = nullptr;
  void* m_pUser = nullptr;
  QELReadUSB_QELIR* m_pReadThread = nullptr;  // owned
  HidUartDevice m_hDevice = nullptr;
  platform::TimerHandle m_hTimer = nullptr;
  platform::TimerQueueHandle m_hTimerQueue = nullptr;

  // The bridge's read time-out that connect sets. A stop cuts the read in
  // progress short, and waits at most about this long; tests shorten it.
  uint32_t m_linkReadTimeoutMs = kLinkTimeoutMs;

 private:
  void stopReadThread(QELReadUSB_QELIR* reader);
  // Held by the poll timer while it takes frames and by connect while it
  // replaces the read thread, which a second connect does under a running timer.
  std::mutex m_readThreadLock;
};
