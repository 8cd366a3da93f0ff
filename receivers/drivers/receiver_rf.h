// The PELM RF receiver: a radio base station behind a CP2110 HID-to-UART
// bridge. Requests go out as scrambled directive packets; the read thread
// queues the base's frames and the 100 ms poll timer handles them: replies
// complete the exchange a request started, keypad presses become votes for
// the listener (or are counted per keypad while votes are not accepted).
//
// Threads: every operation but TimerRoutine runs on the request thread (the
// destructor at shut-down on the main thread); TimerRoutine runs on the poll
// timer's thread and the read thread fills the frame queue.
#pragma once

#include "platform/hid_uart.h"
#include "platform/timer_queue.h"
#include "receivers/receiver.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class QELReadUSB;

class QELReceiverRF : public QELReceiver {
 public:
  // What the last reply was (m_DataReceived).
  enum DataReceived : int {
    kNothing = 0,
    kAcknowledge = 1,
    kBaseProperties = 2,
    kKeypadSerialList = 3,
    kError = 4,
    kWriting = 6,
  };

  // A keypad press frame (0x90 or 0x91) as DeserializeKeypress copies it.
  struct Keypress {
    unsigned char stx = 0;
    unsigned char directive = 0;
    unsigned char length = 0;
    unsigned char byte3 = 0;
    unsigned char byte4 = 0;
    unsigned char revMinor = 0;     // byte 5
    unsigned char status = 0;       // byte 6: revision major, charge level, charge flag
    unsigned char serialMSB = 0;    // bytes 7 to 9
    unsigned char serialMidSB = 0;
    unsigned char serialLSB = 0;
    uint16_t reserved = 0;
    unsigned char byte10 = 0;
    unsigned char keyCode = 0;      // byte 13
    unsigned char padId = 0;        // byte 14, 6 bits
    unsigned char sequence = 0;     // byte 15, 7 bits
    unsigned char byte11 = 0;
  };

  // The base properties reply (0x81), frame bytes 0 to 10.
  struct BaseProperties {
    unsigned char STX = 0;
    unsigned char DIR = 0;
    unsigned char LOM = 0;
    unsigned char BaseID = 0;
    unsigned char BaseFrequencyIndex = 0;
    unsigned char FirmwareMajor = 0;
    unsigned char FirmwareMinor = 0;
    unsigned char BaseSerialMSB = 0;
    unsigned char BaseSerialMidSB = 0;
    unsigned char BaseSerialLSB = 0;
    unsigned char flags = 0;  // bit 0 polling, bit 1 accept all votes, bit 2 acknowledge all votes
  };

  // A base error reply (0xFF), frame bytes 0 to 5; byte 4 is the code.
  struct BaseError {
    unsigned char stx = 0;
    unsigned char directive = 0;
    unsigned char length = 0;
    unsigned char baseId = 0;
    unsigned char errorCode = 0;
    unsigned char byte5 = 0;
  };

  using Frame = std::vector<unsigned char>;

  // Bridge identity.
  static constexpr uint16_t kVendorId = 0x10C4;
  static constexpr uint16_t kProductId = 0x8810;
  static constexpr uint16_t kSecondProductId = 0xEA80;
  static constexpr const char* kManufacturer = "Tolvaring Group, Inc.";
  // Link settings.
  static constexpr uint32_t kBaudRate = 115200;
  static constexpr uint32_t kLinkTimeoutMs = 5000;
  // How long one exchange waits for its reply, and how often it looks.
  static constexpr int kResponseLimitMs = 2000;
  static constexpr int kResponseCheckMs = 1;
  // The poll timer: first run, then the period.
  static constexpr unsigned kTimerDueMs = 5;
  static constexpr unsigned kTimerPeriodMs = 100;
  // Scrambled packets of this size or more are not written.
  static constexpr size_t kMaxWireBytes = 512;

  QELReceiverRF();
  ~QELReceiverRF() override;
  QELReceiverRF(const QELReceiverRF&) = delete;
  QELReceiverRF& operator=(const QELReceiverRF&) = delete;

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

  // Finding the bridge: a DriverScanReply; the bridge is closed again.
  static Json::Value scan();
  // The bridge at deviceNum with this receiver's manufacturer, opened; null otherwise.
  static HidUartDevice open(int deviceNum);

  // Tells the base to disconnect, then takes down timer, read thread and
  // device, in that order. False when no device was open or it failed to close.
  bool DisconnectBase();

  // One exchange: writes the packet and waits for the awaited state.
  bool sendToBase(int awaited, std::vector<unsigned char> packet);
  bool WriteTheData(std::vector<unsigned char> packet);
  bool WaitForResponse(int awaited);
  bool enablePolling();
  bool startTimer();

  // The poll timer's routine; receiver is the QELReceiverRF.
  static void TimerRoutine(void* receiver, bool fired);

  // Reading reply frames into their records.
  static Keypress DeserializeKeypress(const Frame& frame);
  static BaseProperties DeserializeBaseProperties(const Frame& frame);
  static BaseError DeserializeBaseError(const Frame& frame);
  void parseKeypadSerialList(const Frame& frame);

  // The keypress map: counts while votes are not accepted, the last
  // sequence number of each keypad in training.
  void incrementKeypressCount(const Keypress& press);
  bool isRepeatedKeypress(const Keypress& press);

  // A vote from its nine bytes: pad id, key code, charge, revision major,
  // revision minor, joined (1 or 0), serial least significant byte, middle
  // byte, most significant byte.
  static Json::Value voteToJson(const unsigned char vote[9]);
  static Json::Value makeVoteJson(const std::string& padId, const std::string& keyId, const std::string& rev,
                                  const std::string& charge, const std::string& joined, const std::string& serialNum);
  static std::string baseErrorText(uint8_t code);

  // The settings text of the current base properties record.
  std::string settingsToJsonText();

  // Copies of what the poll timer recorded, for the request thread.
  BaseProperties baseProperties();
  BaseError baseError();
  std::vector<uint32_t> keypadSerialList();
  std::map<uint32_t, uint16_t> keypressMap();

  // Scrambling of the link (see receivers/protocol/pelm_scramble.h).
  static std::vector<unsigned char> scramblePacket(std::vector<unsigned char> packet);
  static unsigned char descrambleByte(unsigned char scrambled, unsigned char index);
  static unsigned char swapNibbles(unsigned char x);
  static const std::string m_rfScrambleTable;

  ListenerFunction m_listener = nullptr;
  void* m_pUser = nullptr;
  QELReadUSB* m_pReadThread = nullptr;  // owned
  platform::TimerHandle m_hTimer = nullptr;
  platform::TimerQueueHandle m_hTimerQueue = nullptr;
  std::atomic<bool> m_bTraining{false};
  std::atomic<bool> m_bAcceptingVotes{false};
  HidUartDevice m_hDevice = nullptr;
  std::string m_strDeviceSerial;
  // Stored with release ordering once the record it announces is filled,
  // read with acquire ordering.
  std::atomic<int> m_DataReceived{kNothing};

  // The bridge's read time-out that connect sets. A stop of the read thread
  // waits at most this long; tests shorten it.
  uint32_t m_linkReadTimeoutMs = kLinkTimeoutMs;

 private:
  void handleFrame(const Frame& frame);
  static void logCaught(const char* what, const char* why) noexcept;
  void handVoteToListener(const Frame& frame, bool joined);
  // cancelReads: the thread's bridge handle is not read again, so its read in
  // progress may be cut short.
  void stopReadThread(bool cancelReads = true);
  void deleteTimer();

  // The keypress map, used by the poll timer and the request thread.
  std::mutex m_keypressLock;
  std::map<uint32_t, uint16_t> m_keypressMap;
  // The reply records: the poll timer fills them before it announces them
  // in m_DataReceived; the lock keeps a late duplicate reply from changing
  // a record while the request thread reads it.
  std::mutex m_replyLock;
  std::vector<uint32_t> m_keypadSerialList;
  BaseError m_baseError;
  BaseProperties m_baseProperties;
};
