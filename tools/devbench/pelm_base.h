// A simulated PELM RF base station behind a virtual CP2110.
#pragma once

#include "tools/devbench/virtual_cp2110.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>

namespace devbench {

// A packet as the base took it off the line.
struct PelmPacket {
  std::vector<uint8_t> wire;  // as received, header byte first
  uint8_t offset = 0;         // the scramble offset the header announced
  bool stxOk = false;
  bool crcOk = false;
  uint8_t directive = 0;
  std::vector<uint8_t> payload;
};

// A keypad press. Unset fields take what the base knows: the pad id the
// keypad was trained to (0 for one it does not know) and the keypad's next
// sequence number.
struct PelmKeypadPress {
  uint32_t serial = 0;    // 24 bits
  char key = '1';         // key code, '1' to '7' for the answer keys
  int kind = 0;           // 0: as the base's mode decides; 0x90 or 0x91: that frame
  std::optional<uint8_t> padId;
  std::optional<uint8_t> sequence;
  uint8_t revMajor = 1;   // 0 to 3
  uint8_t revMinor = 4;
  uint8_t chargeLevel = 3;  // 0 to 3, in the press frame's bits 3-4
  bool chargeFlag = true;   // bit 5
};

enum class PelmCorruption { kNone, kBadStx, kBadDirective, kBadCrc, kShort };

class PelmBase : public UartPeer {
 public:
  struct Properties {
    uint8_t baseId = 1;
    uint8_t frequencyIndex = 7;  // the channel
    uint8_t firmwareMajor = 2;
    uint8_t firmwareMinor = 5;
    uint32_t serial = 0x12ABCD;  // 24 bits
  };
  static constexpr size_t kMaxKeypads = 85;  // one list reply holds them all

  explicit PelmBase(Properties properties);
  PelmBase() : PelmBase(Properties{}) {}
  ~PelmBase() override;
  PelmBase(const PelmBase&) = delete;
  PelmBase& operator=(const PelmBase&) = delete;

  // The chip the base transmits through.
  void attachTo(std::weak_ptr<VirtualCp2110> chip);

  UartConfig uartConfig() const override;
  void receiveFromHost(const std::vector<uint8_t>& bytes) override;

  // Faults.
  void setSilent(bool silent);
  // The next count frames the base builds come out corrupted (count < 0:
  // until set back to kNone). kBadDirective puts badDirective in their
  // directive byte with a matching CRC; kShort leaves off their last 2 bytes.
  void corruptFrames(PelmCorruption corruption, int count = 1, uint8_t badDirective = 0x94);
  // Frames go out 1 to 3 bytes at a time, a few milliseconds apart.
  void setSplitOutput(bool split);
  // The scramble offset of the frames the base sends; random (0 to 127) by default.
  void setOffset(std::optional<uint8_t> offset);

  // Stimuli. press() returns false when the base would not report the press
  // (polling off, or an unknown keypad outside training) and sends nothing.
  bool press(const PelmKeypadPress& press);
  void sendFrame(uint8_t directive, const std::vector<uint8_t>& payload);
  void sendBaseError(uint8_t code);
  void sendRaw(const std::vector<uint8_t>& wire);
  // Puts a keypad in the base's list (as training does).
  void addKeypad(uint32_t serial, uint8_t padId);

  // Observations.
  // Called for every packet the base takes off the line, on the host's
  // writing thread, after the base has recorded it (outside its lock).
  using PacketObserver = std::function<void(const PelmPacket&)>;
  void setPacketObserver(PacketObserver observer);
  std::vector<PelmPacket> received() const;
  bool waitForReceived(size_t count, std::chrono::milliseconds timeout) const;
  void clearReceived();
  uint8_t modeFlags() const;  // bit 0 polling, bit 1 accept all votes, bit 2 acknowledge all
  uint8_t channel() const;
  std::vector<std::pair<uint32_t, uint8_t>> keypads() const;  // serial and pad id, in list order
  // Frames (and raw runs) handed to the line so far, and a wait for a count.
  size_t sent() const;
  bool waitForSent(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Outgoing {
    std::vector<uint8_t> wire;
    bool split = false;
  };

  void parse();                                      // under lock_
  void handle(const PelmPacket& packet);             // under lock_
  void queueFrame(uint8_t directive, std::vector<uint8_t> payload);  // under lock_
  void queueWire(std::vector<uint8_t> wire);         // under lock_
  std::vector<uint8_t> scramble(const std::vector<uint8_t>& plain);  // under lock_
  std::chrono::steady_clock::duration lineTime(size_t bytes) const;  // on the wire at the base's UART settings
  void lineLoop();

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  Properties properties_;
  uint8_t flags_ = 0;
  std::vector<std::pair<uint32_t, uint8_t>> keypads_;
  std::map<uint32_t, uint8_t> sequences_;
  std::vector<uint8_t> inbox_;
  std::chrono::steady_clock::time_point lastByte_{};
  std::vector<PelmPacket> received_;
  PacketObserver observer_;
  bool silent_ = false;
  bool split_ = false;
  PelmCorruption corruption_ = PelmCorruption::kNone;
  int corruptCount_ = 0;
  uint8_t badDirective_ = 0x94;
  std::optional<uint8_t> offset_;
  std::mt19937 random_{0x5EED};
  std::deque<Outgoing> outbox_;
  size_t sent_ = 0;
  bool stopping_ = false;
  std::weak_ptr<VirtualCp2110> chip_;
  std::thread line_;
};

// The CP2110 of a PELM base, with the receiver's manufacturer string.
HidIdentity pelmBridgeIdentity(uint16_t productId = 0x8810);

// A CP2110 plugged into the bench with a PELM base behind it. Keep the rig
// alive while the code under test uses the bridge.
struct PelmRig {
  std::shared_ptr<VirtualCp2110> chip;
  std::shared_ptr<PelmBase> base;
  void unplug() const { detach(chip); }
};

PelmRig attachPelmRig(PelmBase::Properties properties = {}, HidIdentity identity = pelmBridgeIdentity());

}  // namespace devbench
