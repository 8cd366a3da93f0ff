// A virtual CP2110 HID-to-UART bridge with a UART peer wired behind it.
#pragma once

#include "tools/devbench/devbench.h"

#include <map>
#include <set>

namespace devbench {

struct UartConfig {
  uint32_t baudRate = 9600;
  uint8_t parity = 0;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t flowControl = 0;  // 0 none, 1 RTS/CTS
  uint8_t dataBits = 3;     // 0 five ... 3 eight
  uint8_t stopBits = 0;     // 0 short, 1 long
  bool operator==(const UartConfig&) const = default;
};

class VirtualCp2110;

// The device on the chip's UART lines.
class UartPeer {
 public:
  virtual ~UartPeer() = default;
  // What the peer's own UART runs at.
  virtual UartConfig uartConfig() const = 0;
  // Bytes from the chip's transmit line, on the host's writing thread.
  virtual void receiveFromHost(const std::vector<uint8_t>& bytes) = 0;
};

class VirtualCp2110 : public VirtualHidDevice {
 public:
  struct State {
    bool uartEnabled = false;
    UartConfig config;
    std::vector<std::vector<uint8_t>> configReports;  // every accepted 0x50 set, as sent
    int purgeTransmit = 0;
    int purgeReceive = 0;
    size_t bytesFromHost = 0;   // UART bytes the host wrote
    size_t bytesToHost = 0;     // UART bytes sent to the host
    size_t bytesLost = 0;       // dropped: UART off, or no peer
    size_t dataReports = 0;     // interrupt reports written by the host
    int oddLengthReports = 0;   // written with more bytes than the ID says
    int rejectedReports = 0;    // output or feature reports the chip refused
  };

  // Vendor 0x10C4, product 0xEA80, the chip maker's strings.
  static HidIdentity defaultIdentity();

  explicit VirtualCp2110(HidIdentity identity = defaultIdentity());

  // Wires a peer behind the chip; the peer must outlive its use.
  void connect(std::weak_ptr<UartPeer> peer);
  // The peer transmits: the bytes reach the host in reports of at most 63.
  void transmitToHost(const std::vector<uint8_t>& bytes);

  State state() const;
  // Makes gets and sets of this feature report fail (or work again).
  void failFeatureReport(uint8_t reportId, bool fail = true);

  int outputReport(const uint8_t* data, size_t length) override;
  int setFeatureReport(const uint8_t* data, size_t length) override;
  int getFeatureReport(uint8_t* data, size_t length) override;

 private:
  bool lineMatches() const;  // under lock_
  std::vector<uint8_t> stringReport(uint8_t id) const;

  mutable std::mutex lock_;
  State state_;
  std::weak_ptr<UartPeer> peer_;
  std::set<uint8_t> failing_;
};

// A rig's peer pulled out and plugged in again: a new chip of the same
// identity (a new device, UART off) with the same peer and its state behind
// it. The old rig must stay alive as long as the code under test may hold its
// handle.
template <typename Rig>
Rig replugRig(const Rig& old) {
  if (old.chip->attached()) detach(old.chip);
  Rig rig = old;
  rig.chip = std::make_shared<VirtualCp2110>(old.chip->identity());
  rig.chip->connect(rig.base);
  rig.base->attachTo(rig.chip);
  attach(rig.chip);
  return rig;
}

}  // namespace devbench
