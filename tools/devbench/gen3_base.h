// A simulated RF Gen3 receiver: a HID device, vendor 0x078C, product 0x0700,
// that takes 65-byte output reports and sends 64-byte input reports.
#pragma once

#include "tools/devbench/devbench.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace devbench {

// An output report as the receiver took it.
struct Gen3Received {
  enum class Kind { kGen3, kPelm, kMalformed };
  std::vector<uint8_t> report;  // as written, report number first
  Kind kind = Kind::kMalformed;
  bool good = false;            // 65 bytes, report number 0, CRC right
  uint8_t directive = 0;        // the packet's first byte (Gen3) or its directive (PELM)
  std::vector<uint8_t> payload; // Gen3: packet bytes 1 to 61; PELM: the payload
};

// A keypad press. The key text is three bytes; a shorter one is padded with
// zero bytes.
struct Gen3Press {
  uint32_t serial = 0;   // 24 bits
  uint16_t padId = 0;    // 12 bits
  std::string key = "A";
  uint8_t charge = 3;    // 0 to 3, in bits 7 and 6 of byte 5
  uint8_t spareBits = 0; // 0 to 3, in bits 5 and 4 of byte 5
};

// What the configuration reply (and every acknowledgement) carries.
struct Gen3Settings {
  uint8_t firmwareMajor = 3;
  uint8_t firmwareMinor = 12;
  uint8_t channel = 41;
  uint16_t keypadsPolled = 0;
  uint8_t powerLevel = 4;
  uint8_t type = 2;
  uint16_t rosterSize = 0;
  uint8_t failureCodes = 0;
  uint8_t statusCode = 0;
  uint8_t statusData = 0;
  std::array<uint8_t, 18> rfActivity{};  // channels 1 to 18, 0 to 15 each
};

// Faults of the reports the receiver sends.
enum class Gen3Corruption { kNone, kBadCrc, kCrcHighFirst, kShort, kWrongKind };

class Gen3Base : public VirtualHidDevice {
 public:
  // The receiver's state as the host's reports set it.
  struct State {
    bool powered = false;         // directive 0x10, byte 12 bit 0
    bool acceptingVotes = false;  // directive 0x10, byte 12 bit 2
    uint8_t pollByte = 0;         // directive 0x10, byte 14
    uint8_t mode = 0;             // PELM directive 0x06: its flags
    std::vector<std::pair<uint32_t, uint8_t>> keypads;  // PELM directive 0x13, in order
  };

  explicit Gen3Base(HidIdentity identity);
  ~Gen3Base() override;

  int outputReport(const uint8_t* data, size_t length) override;
  int setFeatureReport(const uint8_t* data, size_t length) override;
  int getFeatureReport(uint8_t* data, size_t length) override;

  // Faults.
  void setSilent(bool silent);  // answers nothing; presses still go out
  // Its USB strings (the serial number among them) cannot be read.
  void failStringRequests(bool fail = true);
  bool answersStringRequests() const override;
  // The next count reports the receiver sends come out corrupted (count < 0:
  // until set back to kNone).
  void corruptReports(Gen3Corruption corruption, int count = 1);

  // Stimuli: a vote report, or any bytes as one input report.
  void press(const Gen3Press& press);
  void sendReport(std::vector<uint8_t> report);
  // A 0x90 report with this byte 1, as the receiver answers a directive.
  void sendReply(uint8_t kind);
  void setSettings(const Gen3Settings& settings);

  // Observations. The observer is called for every report the receiver
  // takes, on the host's writing thread, outside the receiver's lock.
  using ReportObserver = std::function<void(const Gen3Received&)>;
  void setReportObserver(ReportObserver observer);
  std::vector<Gen3Received> received() const;
  bool waitForReceived(size_t count, std::chrono::milliseconds timeout) const;
  State state() const;
  Gen3Settings settings() const;
  size_t sent() const;  // input reports handed to the host so far
  bool waitForSent(size_t count, std::chrono::milliseconds timeout) const;

  // Reports leave the device one per interrupt interval.
  static constexpr std::chrono::microseconds kInterval{1000};

 private:
  Gen3Received take(const uint8_t* data, size_t length);  // under lock_
  void answer(const Gen3Received& r);                    // under lock_
  std::vector<uint8_t> replyReport(uint8_t kind) const;  // under lock_
  void queueReport(std::vector<uint8_t> packet);         // under lock_; packet bytes 0 to 61
  void lineLoop();

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  State state_;
  Gen3Settings settings_;
  std::vector<Gen3Received> received_;
  ReportObserver observer_;
  bool silent_ = false;
  bool stringsFail_ = false;
  Gen3Corruption corruption_ = Gen3Corruption::kNone;
  int corruptCount_ = 0;
  std::deque<std::vector<uint8_t>> outbox_;
  size_t sent_ = 0;
  bool stopping_ = false;
  std::thread line_;
};

HidIdentity gen3Identity(const std::wstring& serial = L"G3R0001A2B");

// A Gen3 receiver plugged into the bench.
std::shared_ptr<Gen3Base> attachGen3Base(HidIdentity identity = gen3Identity());

}  // namespace devbench
