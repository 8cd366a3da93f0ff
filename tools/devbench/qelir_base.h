// A simulated QEL IR base station behind a virtual CP2110: it only talks,
// one scrambled 6-byte frame per keypad press, at 38400 baud, 8 data bits,
// no parity, two stop bits, no flow control.
#pragma once

#include "tools/devbench/virtual_cp2110.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <random>
#include <thread>

namespace devbench {

enum class QelIrCorruption {
  kNone,
  kShort,    // only the first 3 bytes of the frame go out
  kBadSeed,  // a seed byte that puts the frame outside the scramble table
};

class QelIrBase : public UartPeer {
 public:
  QelIrBase();
  ~QelIrBase() override;
  QelIrBase(const QelIrBase&) = delete;
  QelIrBase& operator=(const QelIrBase&) = delete;

  void attachTo(std::weak_ptr<VirtualCp2110> chip);

  UartConfig uartConfig() const override;
  // The base has no receiver: what the host sends is only counted.
  void receiveFromHost(const std::vector<uint8_t>& bytes) override;

  // A press of key (a keypad code, '1' to '7' for the answers) on keypad
  // padId (0 to 255). False when the base is silent and sends nothing.
  bool press(uint8_t padId, char key);
  // The plain frame [':', b1, pad high, pad low, b4, key] of a press.
  static std::vector<uint8_t> plainFrame(uint8_t padId, char key);
  // A plain frame scrambled with this seed (0x39 to 0xB9 stay in the table).
  static std::vector<uint8_t> scramble(const std::vector<uint8_t>& plain, uint8_t seed);
  void sendRaw(const std::vector<uint8_t>& wire);

  // Faults.
  void setSilent(bool silent);
  void corruptFrames(QelIrCorruption corruption, int count = 1);
  // The seed of the frames the base sends; random within the table by default.
  void setSeed(std::optional<uint8_t> seed);

  size_t sent() const;
  bool waitForSent(size_t count, std::chrono::milliseconds timeout) const;
  size_t bytesFromHost() const;

 private:
  void lineLoop();

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> outbox_;
  size_t sent_ = 0;
  size_t bytesFromHost_ = 0;
  bool silent_ = false;
  QelIrCorruption corruption_ = QelIrCorruption::kNone;
  int corruptCount_ = 0;
  std::optional<uint8_t> seed_;
  std::mt19937 random_{0x1E1E};
  bool stopping_ = false;
  std::weak_ptr<VirtualCp2110> chip_;
  std::thread line_;
};

// The CP2110 of a QEL IR base: the chip maker's own strings.
HidIdentity qelIrBridgeIdentity(uint16_t productId = 0x8810);

struct QelIrRig {
  std::shared_ptr<VirtualCp2110> chip;
  std::shared_ptr<QelIrBase> base;
  void unplug() const { detach(chip); }
};

QelIrRig attachQelIrRig(HidIdentity identity = qelIrBridgeIdentity());

}  // namespace devbench
