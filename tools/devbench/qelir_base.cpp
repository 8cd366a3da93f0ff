// The base's side of the QEL IR link, written from the frame's description
// and not from the host's code.
#include "tools/devbench/qelir_base.h"

namespace devbench {

namespace {

// The link's scramble table, as the base's firmware holds it.
constexpr uint8_t kTable[133] = {
    0x37, 0x8E, 0xE5, 0x84, 0xD3, 0x2C, 0xBF, 0xAF, 0x97, 0x96, 0xEC, 0x8D, 0x6C, 0xA1, 0x59, 0x1F,
    0x4B, 0x89, 0x46, 0x73, 0xF4, 0x0A, 0xD7, 0x6D, 0xEA, 0x8C, 0x23, 0xE4, 0xC5, 0x6D, 0x66, 0x15,
    0x7A, 0x7C, 0xB4, 0x84, 0xBE, 0x22, 0x99, 0xD1, 0x35, 0x94, 0x8A, 0x65, 0x5D, 0x00, 0xE5, 0xCD,
    0x04, 0x5D, 0xFD, 0xB9, 0xE9, 0x6A, 0x00, 0x36, 0x12, 0x99, 0x9A, 0xC4, 0xE7, 0xDC, 0xFF, 0xC0,
    0x72, 0x30, 0xEE, 0x01, 0xA8, 0x74, 0x82, 0x2E, 0x4D, 0x30, 0x0E, 0xB6, 0xE6, 0x59, 0xAB, 0x73,
    0x3D, 0x0C, 0x0F, 0xB1, 0xB2, 0x8B, 0xE6, 0x7D, 0x0A, 0xFB, 0xFC, 0x71, 0x6C, 0x2F, 0xCF, 0xC8,
    0x9F, 0xF4, 0x2F, 0xDD, 0x6D, 0x5C, 0x83, 0xD0, 0xB5, 0x47, 0xE7, 0x26, 0x0A, 0xB4, 0x6B, 0x47,
    0xDB, 0x61, 0x30, 0x67, 0xA6, 0x82, 0x7E, 0x66, 0x29, 0x7D, 0xB8, 0xAE, 0xB3, 0xAA, 0xAC, 0x20,
    0xA4, 0x71, 0x13, 0xA8, 0x62,
};

// The table entry for byte i is seed - kMark + i, so the two seed limits below follow from this
// value and the table's 133 entries.
constexpr uint8_t kMark = 0x3A;                   // ':', what byte 0 stands for
constexpr uint8_t kLowestSeed = 0x39;             // byte 1 then uses entry 0
// 0x3A + 133 - 6 is 0xB9. A higher seed would push the last byte of a six-byte frame past the end
// of the table.
constexpr uint8_t kHighestSeed = kMark + 133 - 6;  // byte 5 then uses entry 132
// 0xC8 - 0x3A is 142, so bytes 1 to 5 would need entries 143 to 147, all beyond the last one, 132.
constexpr uint8_t kOutsideSeed = 0xC8;
// 1 start, 8 data, 2 stop bits at 38400 baud.
constexpr auto kByteTime = std::chrono::nanoseconds(11LL * 1000000000LL / 38400);

}  // namespace

// The thread starts in the body, once every member it uses has been constructed.
QelIrBase::QelIrBase() { line_ = std::thread([this] { lineLoop(); }); }

QelIrBase::~QelIrBase() {
  {
    // The flag is set under the lock so that lineLoop() cannot check it, miss the notification and
    // then sleep forever. The join comes after the lock is released, because the thread needs the
    // lock to wake. Frames still queued are dropped.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  line_.join();
}

void QelIrBase::attachTo(std::weak_ptr<VirtualCp2110> chip) {
  std::lock_guard<std::mutex> guard(lock_);
  chip_ = std::move(chip);
}

// dataBits and stopBits are the chip's codes, not counts: 3 means 8 data bits and 1 means two stop
// bits. The chip calls this while holding its own lock, so it takes no lock here.
UartConfig QelIrBase::uartConfig() const {
  UartConfig c;
  c.baudRate = 38400;
  c.parity = 0;
  c.flowControl = 0;
  c.dataBits = 3;
  c.stopBits = 1;
  return c;
}

void QelIrBase::receiveFromHost(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  bytesFromHost_ += bytes.size();
}

// Each half of the pad id is added to '0', so values above 9 run on past '9' instead of becoming
// letters: pad 0x2B gives '2' and ';'.
std::vector<uint8_t> QelIrBase::plainFrame(uint8_t padId, char key) {
  return {kMark, 'K', static_cast<uint8_t>('0' + (padId >> 4)), static_cast<uint8_t>('0' + (padId & 0x0F)), '0',
          static_cast<uint8_t>(key)};
}

// Byte 0 of the plain frame is not sent; the seed takes its place. The other bytes are XORed with
// consecutive table entries and then raised by 1, wrapping at 0xFF, so a receiver subtracts 1
// before the XOR. Seed 0x39 gives k = -1 and uses entries 0 to 4; seed 0xB9 gives k = 127 and uses
// entries 128 to 132.
std::vector<uint8_t> QelIrBase::scramble(const std::vector<uint8_t>& plain, uint8_t seed) {
  std::vector<uint8_t> wire(plain.size());
  wire[0] = seed;
  const int k = static_cast<int>(seed) - kMark;
  for (size_t i = 1; i < plain.size(); ++i) {
    const int index = k + static_cast<int>(i);
    const uint8_t t = index >= 0 && index < 133 ? kTable[index] : 0;  // outside: the host must drop it anyway
    wire[i] = static_cast<uint8_t>((plain[i] ^ t) + 1);
  }
  return wire;
}

bool QelIrBase::press(uint8_t padId, char key) {
  std::lock_guard<std::mutex> guard(lock_);
  // A silent press returns before the corruption count is touched, so it does not use up a pending
  // fault.
  if (silent_) return false;
  QelIrCorruption corruption = QelIrCorruption::kNone;
  if (corruptCount_ != 0) {
    corruption = corruption_;
    // A negative count is never decremented, so the fault stays until corruptFrames() changes it.
    if (corruptCount_ > 0) --corruptCount_;
  }
  uint8_t seed = seed_ ? *seed_
                       : static_cast<uint8_t>(std::uniform_int_distribution<int>(kLowestSeed, kHighestSeed)(random_));
  // Applied after the seed is chosen, so this fault overrides a seed fixed with setSeed().
  if (corruption == QelIrCorruption::kBadSeed) seed = kOutsideSeed;
  std::vector<uint8_t> wire = scramble(plainFrame(padId, key), seed);
  if (corruption == QelIrCorruption::kShort) wire.resize(3);
  outbox_.push_back(std::move(wire));
  changed_.notify_all();
  // True means queued; waitForSent() tells when the frame has left.
  return true;
}

// Raw bytes skip the silent flag and the corruption count, so they go out even while press() is
// refusing.
void QelIrBase::sendRaw(const std::vector<uint8_t>& wire) {
  std::lock_guard<std::mutex> guard(lock_);
  outbox_.push_back(wire);
  changed_.notify_all();
}

void QelIrBase::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(lock_);
  silent_ = silent;
}

void QelIrBase::corruptFrames(QelIrCorruption corruption, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  corruption_ = corruption;
  corruptCount_ = corruption == QelIrCorruption::kNone ? 0 : count;
}

void QelIrBase::setSeed(std::optional<uint8_t> seed) {
  std::lock_guard<std::mutex> guard(lock_);
  seed_ = seed;
}

size_t QelIrBase::sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

// sent_ counts from construction and is never reset, so to wait for new frames add their number to
// an earlier sent().
bool QelIrBase::waitForSent(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return sent_ >= count; });
}

size_t QelIrBase::bytesFromHost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytesFromHost_;
}

// Takes one queued entry at a time and lets go of the lock while sending and sleeping, so presses
// can be queued meanwhile and the base's lock is never held when the chip takes its own. If the
// chip is gone the bytes are lost, but the entry still takes its line time and is counted.
void QelIrBase::lineLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !outbox_.empty(); });
    if (stopping_) return;
    std::vector<uint8_t> wire = std::move(outbox_.front());
    outbox_.pop_front();
    auto chip = chip_.lock();
    guard.unlock();
    if (chip) chip->transmitToHost(wire);
    // Frames leave no faster than the line carries them.
    std::this_thread::sleep_for(kByteTime * static_cast<long>(wire.size()));
    guard.lock();
    // Counted after the sleep, so a waiter wakes once the frame's time on the line is over: about
    // 1.7 ms for 6 bytes.
    ++sent_;
    changed_.notify_all();
  }
}

HidIdentity qelIrBridgeIdentity(uint16_t productId) {
  HidIdentity id = VirtualCp2110::defaultIdentity();
  id.productId = productId;
  return id;
}

QelIrRig attachQelIrRig(HidIdentity identity) {
  QelIrRig rig;
  rig.chip = std::make_shared<VirtualCp2110>(std::move(identity));
  rig.base = std::make_shared<QelIrBase>();
  // Both links are weak pointers, so the rig has to keep the base alive. They are made before
  // attach(), so the bridge has its base behind it by the time it is plugged in.
  rig.chip->connect(rig.base);
  rig.base->attachTo(rig.chip);
  attach(rig.chip);
  return rig;
}

}  // namespace devbench
