// The RF Gen3 receiver: a radio base station that the host reaches as a USB
// HID device through hidapi. Requests go out as 65-byte output reports (its
// own directives 0x10 and 0x11, or PELM directive packets unscrambled); the
// read thread queues the receiver's input reports and the 100 ms poll timer
// handles them: votes go to the listener while votes are accepted, replies
// complete the exchange a request started.
//
// Threads: every operation but TimerRoutine runs on the request thread (the
// destructor at shut-down on the main thread); TimerRoutine runs on the poll
// timer's thread and the read thread fills the frame queue.
#pragma once

#include "platform/timer_queue.h"
#include "receivers/protocol/gen3_reports.h"
#include "receivers/receiver.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class QELReadUSBGen3;
struct hid_device_;

class QELReceiverRFGen3 : public QELReceiver {
 public:
  // What the last reply was (m_DataReceived).
  enum DataReceived : int {
    kNothing = 0,
    kAcknowledge = 1,
    kConfiguration = 2,
    kWriting = 6,
  };

  using Frame = std::vector<unsigned char>;

  static constexpr uint16_t kVendorId = 0x078C;
  static constexpr uint16_t kProductId = 0x0700;
  static constexpr int kResponseLimitMs = 2000;
  static constexpr int kResponseCheckMs = 1;
  static constexpr unsigned kTimerDueMs = 5;
  static constexpr unsigned kTimerPeriodMs = 100;
  static constexpr size_t kSerialNumberChars = 256;

  QELReceiverRFGen3();
  ~QELReceiverRFGen3() override;
  QELReceiverRFGen3(const QELReceiverRFGen3&) = delete;
  QELReceiverRFGen3& operator=(const QELReceiverRFGen3&) = delete;

  // The receiver interface, in its slot order.
  Json::Value getKeypressCounts() override;
  Json::Value start() override;
  void stop() override;
  bool connect(std::string id, bool bBeginReadThread) override;
  bool disconnect() override;
  void assignCallback(ListenerFunction listener, void* user) override;
  Json::Value getSerialNumberList() override;
  Json::Value getFactorySerialNumberList() override;
  bool startTrainingMode() override;
  Json::Value getSettings() override;
  bool setSettings(int channel) override;
  bool train(std::string serialNumber, int padNumber) override;
  bool resetKeyPressCounts() override;
  bool isDeviceGone() override;

  // Finding the device: a DriverScanReply, or a failure reply; the device
  // is closed again.
  static Json::Value scan();
  // The first 078C:0700 device, whatever its serial number; null when none opens.
  static hid_device_* open();

  bool startTimer();
  static void TimerRoutine(void* receiver, bool fired);
  bool WriteTheData(std::vector<unsigned char> packet);
  bool sendToBase(int awaited, std::vector<unsigned char> packet);
  bool WaitForResponse(int awaited);
  bool enablePolling();
  bool disablePadVoting();
  bool readConfig();
  void killTimer();
  // Tells the receiver to stop accepting votes, then takes down timer, read
  // thread and device, in that order, and releases hidapi. Always true.
  bool DisconnectBase();

  // Decoding, touching no device.
  static Gen3Vote DeserializeVote(std::vector<unsigned char> report);
  static Json::Value voteToJson(Gen3Vote vote);
  static Json::Value makeVoteJson(std::string padId, std::string keyId, uint8_t charge, uint8_t revMajor,
                                  uint8_t revMinor, uint8_t joined, uint8_t serialLSB, uint8_t serialMidSB,
                                  uint8_t serialMSB);
  static BaseConfiguration DeserializeConfig(std::vector<unsigned char> report);
  static std::string settingsToJsonText(const BaseConfiguration& configuration);

  // A copy of the last 0x90 reply, for the request thread.
  BaseConfiguration configuration();

  ListenerFunction m_listener = nullptr;
  void* m_pUser = nullptr;
  QELReadUSBGen3* m_pReadThread = nullptr;  // owned
  platform::TimerHandle m_hTimer = nullptr;
  platform::TimerQueueHandle m_hTimerQueue = nullptr;
  std::atomic<bool> m_bAcceptingVotes{false};
  hid_device_* m_pDevice = nullptr;  // owned
  // Stored with release ordering once the record it announces is filled,
  // read with acquire ordering.
  std::atomic<int> m_DataReceived{kNothing};

  // The read time-out of the read threads that connect starts; a stop of the
  // read thread waits at most this long. Tests shorten it.
  int m_readTimeoutMs = 1500;

 private:
  void handleReport(const Frame& report);
  void handVoteToListener(const Frame& report);
  void stopReadThread();
  bool sendEnablePolling();

  // Held by the poll timer while it takes the queue and by the request
  // thread while it replaces or removes the read thread, so that no run of
  // the timer meets a read-thread object being deleted.
  std::mutex m_readThreadLock;
  // The configuration record: the poll timer fills it before it announces
  // it in m_DataReceived; the lock keeps a late reply from changing it while
  // the request thread reads it.
  std::mutex m_configurationLock;
  BaseConfiguration m_configuration;
};
