// The base's side of the PELM link, written from the link's description
// (framing, CRC-16/ARC, scrambling) and not from the host's code.
#include "tools/devbench/pelm_base.h"

#include <algorithm>

namespace devbench {

namespace {

// The link's scramble table, as the base's firmware holds it.
constexpr uint8_t kTable[128] = {
    0x97, 0xB8, 0x2A, 0x88, 0xCE, 0x2A, 0x79, 0x94, 0x16, 0xA3, 0xDB, 0xB0, 0x00, 0x67, 0x33, 0x97,
    0x09, 0x08, 0xE7, 0x63, 0x77, 0x12, 0x30, 0x05, 0x9D, 0x30, 0x3D, 0xB9, 0xBF, 0x58, 0x45, 0xB3,
    0x54, 0x8B, 0x9E, 0xE3, 0x20, 0xED, 0x4C, 0xA0, 0x29, 0x69, 0xEB, 0x87, 0xFA, 0x97, 0xDE, 0xCA,
    0x63, 0x72, 0x01, 0xEE, 0x92, 0x5A, 0x33, 0xEB, 0xFC, 0x4A, 0x7E, 0x53, 0x60, 0x45, 0x14, 0x74,
    0x19, 0x43, 0xC4, 0x0E, 0x3E, 0x70, 0x52, 0x6A, 0x64, 0x03, 0x0E, 0x3A, 0x03, 0xB1, 0x7D, 0xC7,
    0xAB, 0x13, 0x47, 0x76, 0x27, 0x99, 0xD1, 0xD1, 0x2E, 0xE5, 0x88, 0x4C, 0x5D, 0xD7, 0xE0, 0x2F,
    0xAA, 0x11, 0xFD, 0x22, 0x84, 0xE6, 0x3A, 0xFB, 0x44, 0x0F, 0x8A, 0xF9, 0x27, 0xB1, 0xD0, 0x21,
    0xD4, 0xDB, 0x4E, 0x25, 0xAD, 0xF1, 0x16, 0x36, 0x29, 0x25, 0x8A, 0xEA, 0x83, 0x2B, 0x92, 0x13,
};

constexpr uint8_t kStx = 0x02;
// The longest pause allowed inside a packet before its first part is given up.
constexpr auto kStalePartial = std::chrono::milliseconds(100);
constexpr auto kSplitGap = std::chrono::milliseconds(2);

// Base errors.
constexpr uint8_t kIncompletePacket = 0x10;
constexpr uint8_t kInvalidCrc = 0x11;
constexpr uint8_t kInvalidStx = 0x12;
constexpr uint8_t kInvalidDirective = 0x13;
constexpr uint8_t kInvalidParameter = 0x20;
constexpr uint8_t kInvalidSerial = 0x32;
constexpr uint8_t kSerialListFull = 0x33;

// Swapping twice gives the byte back, so encode and decode share this: 0x2F becomes 0xF2 and then
// 0x2F again.
uint8_t nibbleSwap(uint8_t x) { return static_cast<uint8_t>((x << 4) | (x >> 4)); }

// Byte j >= 1 of a frame that announced offset k uses table entry k + j - 1;
// the header itself uses entry 0.
uint8_t encode(uint8_t plain, unsigned index) { return nibbleSwap(static_cast<uint8_t>(~plain ^ kTable[index % 128])); }
// Undoes encode in reverse, the swap first. Inverting after the XOR instead of before it gives the
// same byte, so the two match.
uint8_t decode(uint8_t wire, unsigned index) { return static_cast<uint8_t>(~(nibbleSwap(wire) ^ kTable[index % 128])); }

// Covers the bytes from `from` up to but not including `to`. Starts at zero and works from the
// lowest bit, hence the right shifts and the reversed polynomial 0xA001.
uint16_t crcArc(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  uint16_t crc = 0;
  for (size_t i = from; i < to; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// [STX, directive, LEN, payload, CRC high, CRC low].
std::vector<uint8_t> framePacket(uint8_t directive, const std::vector<uint8_t>& payload) {
  // LEN is a single byte, so the payload may be at most 255 bytes long.
  std::vector<uint8_t> plain{kStx, directive, static_cast<uint8_t>(payload.size())};
  plain.insert(plain.end(), payload.begin(), payload.end());
  // Starts at index 1, which leaves STX out of the checksum.
  uint16_t crc = crcArc(plain, 1, plain.size());
  plain.push_back(static_cast<uint8_t>(crc >> 8));
  plain.push_back(static_cast<uint8_t>(crc));
  return plain;
}

}  // namespace

PelmBase::PelmBase(Properties properties) : properties_(properties) {
  // Started in the body, when all the members that lineLoop uses have been constructed.
  line_ = std::thread([this] { lineLoop(); });
}

PelmBase::~PelmBase() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock, so the line thread cannot miss it between testing its condition and
    // going to sleep. Frames still queued are not sent.
    stopping_ = true;
  }
  changed_.notify_all();
  line_.join();
}

void PelmBase::attachTo(std::weak_ptr<VirtualCp2110> chip) {
  std::lock_guard<std::mutex> guard(lock_);
  chip_ = std::move(chip);
}

// The fields hold codes and not plain counts: lineTime reads data bits 3 as 8 bits and any stop
// bits code but 0 as two.
UartConfig PelmBase::uartConfig() const {
  UartConfig c;
  c.baudRate = 115200;
  c.parity = 0;
  c.flowControl = 1;
  c.dataBits = 3;
  c.stopBits = 1;
  return c;
}

void PelmBase::receiveFromHost(const std::vector<uint8_t>& bytes) {
  std::unique_lock<std::mutex> guard(lock_);
  auto now = std::chrono::steady_clock::now();
  // Only the arrival of new bytes triggers this test; no timer runs, so a broken-off packet gets
  // its error when the host next sends something.
  if (!inbox_.empty() && now - lastByte_ > kStalePartial) {
    // The rest of a packet never came.
    inbox_.clear();
    queueFrame(0xFF, {properties_.baseId, kIncompletePacket});
  }
  lastByte_ = now;
  inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
  // parse only appends to received_, so whatever lies beyond this mark came in with this call.
  const size_t before = received_.size();
  parse();
  if (!observer_ || received_.size() == before) return;
  std::vector<PelmPacket> taken(received_.begin() + static_cast<long>(before), received_.end());
  PacketObserver observer = observer_;
  // The observer runs on copies and without the lock, so it may call the base's own methods.
  guard.unlock();
  for (const PelmPacket& packet : taken) observer(packet);
}

void PelmBase::setPacketObserver(PacketObserver observer) {
  std::lock_guard<std::mutex> guard(lock_);
  observer_ = std::move(observer);
}

std::chrono::steady_clock::duration PelmBase::lineTime(size_t bytes) const {
  // A start bit, the data bits, a parity bit when there is one, the stop bits.
  const UartConfig c = uartConfig();
  const unsigned dataBits = 5u + c.dataBits;
  const unsigned stopBits = c.stopBits == 0 ? 1u : 2u;
  const unsigned bitsPerByte = 1u + dataBits + (c.parity != 0 ? 1u : 0u) + stopBits;
  // With the settings above a byte takes 1 + 8 + 0 + 2 = 11 bits, about 95.5 microseconds at
  // 115200 baud. Multiplying first keeps the fraction that an early division would lose.
  const auto nanoseconds = static_cast<long long>(bytes) * bitsPerByte * 1000000000LL / c.baudRate;
  return std::chrono::nanoseconds(nanoseconds);
}

// Takes every complete packet out of the inbox and answers it, leaving an unfinished one for the
// next bytes. The caller holds the lock.
void PelmBase::parse() {
  // Four bytes are needed to reach LEN: offset, STX, directive, LEN.
  while (inbox_.size() >= 4) {
    PelmPacket packet;
    packet.offset = decode(inbox_[0], 0);
    const unsigned k = packet.offset;
    packet.stxOk = decode(inbox_[1], k) == kStx;
    if (!packet.stxOk) {
      packet.wire = inbox_;
      // Without a valid STX the length cannot be relied on to find the next packet, so everything
      // received so far is dropped.
      inbox_.clear();
      received_.push_back(std::move(packet));
      changed_.notify_all();
      queueFrame(0xFF, {properties_.baseId, kInvalidStx});
      return;
    }
    packet.directive = decode(inbox_[2], k + 1);
    const size_t len = decode(inbox_[3], k + 2);
    // The offset byte, the payload, and five more for STX, directive, LEN and the CRC: a packet
    // without payload has 6 bytes.
    const size_t total = 1 + len + 5;
    if (inbox_.size() < total) return;  // the rest is still on its way
    std::vector<uint8_t> plain{kStx, packet.directive, static_cast<uint8_t>(len)};
    // Decodes the payload and the two CRC bytes. Wire byte 4 uses entry k + 3, which continues the
    // count from LEN at k + 2.
    for (size_t i = 0; i < len + 2; ++i) plain.push_back(decode(inbox_[4 + i], static_cast<unsigned>(k + 3 + i)));
    packet.payload.assign(plain.begin() + 3, plain.begin() + 3 + static_cast<long>(len));
    uint16_t carried = static_cast<uint16_t>(plain[len + 3] << 8 | plain[len + 4]);
    packet.crcOk = crcArc(plain, 1, len + 3) == carried;
    packet.wire.assign(inbox_.begin(), inbox_.begin() + static_cast<long>(total));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(total));
    // Recorded even when the CRC is wrong, and before the reply is queued.
    received_.push_back(packet);
    changed_.notify_all();
    handle(packet);
  }
}

// Queues one reply per packet. A case that has answered returns; one that breaks out found a bad
// parameter and gets that error at the end. The caller holds the lock.
void PelmBase::handle(const PelmPacket& p) {
  const uint8_t id = properties_.baseId;
  if (!p.crcOk) {
    queueFrame(0xFF, {id, kInvalidCrc});
    return;
  }
  const std::vector<uint8_t>& d = p.payload;
  switch (p.directive) {
    case 0x02: {
      const uint32_t s = properties_.serial;
      queueFrame(0x81, {id, properties_.frequencyIndex, properties_.firmwareMajor, properties_.firmwareMinor,
                        static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s),
                        flags_});
      return;
    }
    case 0x03:
      if (d.size() != 3 || d[0] != 3) break;
      properties_.frequencyIndex = d[1];
      queueFrame(0x80, {});
      return;
    case 0x04:
      flags_ = 0;
      queueFrame(0x80, {});
      return;
    case 0x06:
      if (d.size() != 3 || d[0] > 7) break;
      flags_ = d[0];
      queueFrame(0x80, {});
      return;
    case 0x10: {
      // Three bytes per keypad, high byte first; the pad ids are not part of the list.
      std::vector<uint8_t> list;
      for (const auto& [serial, pad] : keypads_) {
        list.push_back(static_cast<uint8_t>(serial >> 16));
        list.push_back(static_cast<uint8_t>(serial >> 8));
        list.push_back(static_cast<uint8_t>(serial));
      }
      queueFrame(0x93, list);
      return;
    }
    case 0x13: {
      if (d.size() != 4) break;
      const uint32_t serial = uint32_t{d[0]} << 16 | uint32_t{d[1]} << 8 | d[2];
      if (serial == 0 || serial == 0xFFFFFF) {
        queueFrame(0xFF, {id, kInvalidSerial});
        return;
      }
      // Looked up before the limit is tested, so a keypad already listed can get a new pad id even
      // when the list is full.
      auto it = std::find_if(keypads_.begin(), keypads_.end(), [serial](const auto& e) { return e.first == serial; });
      if (it != keypads_.end()) {
        it->second = d[3];
      } else if (keypads_.size() >= kMaxKeypads) {
        queueFrame(0xFF, {id, kSerialListFull});
        return;
      } else {
        keypads_.emplace_back(serial, d[3]);
      }
      queueFrame(0x80, {});
      return;
    }
    default:
      queueFrame(0xFF, {id, kInvalidDirective});
      return;
  }
  queueFrame(0xFF, {id, kInvalidParameter});
}

std::vector<uint8_t> PelmBase::scramble(const std::vector<uint8_t>& plain) {
  // A set offset makes the wire bytes repeatable; otherwise each frame draws its own from 0 to
  // 127.
  const unsigned k = offset_ ? *offset_ % 128u : static_cast<unsigned>(random_() % 128u);
  std::vector<uint8_t> wire{encode(static_cast<uint8_t>(k), 0)};
  // plain[0] uses entry k, so the receiver can find every entry once it has decoded the first
  // byte.
  for (size_t i = 0; i < plain.size(); ++i) wire.push_back(encode(plain[i], static_cast<unsigned>(k + i)));
  return wire;
}

void PelmBase::queueFrame(uint8_t directive, std::vector<uint8_t> payload) {
  std::vector<uint8_t> plain = framePacket(directive, payload);
  PelmCorruption corruption = corruptCount_ != 0 ? corruption_ : PelmCorruption::kNone;
  // A positive count runs down to zero and ends the corruption; a negative one stays, so it
  // corrupts without end. Frames that silence swallows are counted too.
  if (corruptCount_ > 0) --corruptCount_;
  switch (corruption) {
    case PelmCorruption::kBadStx:
      plain[0] = 0x03;
      break;
    case PelmCorruption::kBadDirective:
      // Built again so that the CRC fits the wrong directive and only the directive is at fault.
      plain = framePacket(badDirective_, payload);
      break;
    case PelmCorruption::kBadCrc:
      plain.back() ^= 0x5A;
      break;
    default:
      break;
  }
  std::vector<uint8_t> wire = scramble(plain);
  // Cuts off the two CRC bytes while LEN still announces the full packet, so the receiver is left
  // waiting.
  if (corruption == PelmCorruption::kShort) wire.resize(wire.size() - 2);
  queueWire(std::move(wire));
}

void PelmBase::queueWire(std::vector<uint8_t> wire) {
  // While silent, frames are thrown away and not held back, so they do not count as sent either.
  if (silent_) return;
  // The split setting is fixed here; changing it later does not affect frames already queued.
  outbox_.push_back({std::move(wire), split_});
  changed_.notify_all();
}

void PelmBase::lineLoop() {
  std::chrono::steady_clock::time_point lineFree{};
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !outbox_.empty(); });
    if (stopping_) return;
    Outgoing out = std::move(outbox_.front());
    outbox_.pop_front();
    auto chip = chip_.lock();
    // Released while sending and sleeping, so that the host's bytes and the bench's calls are not
    // held up by the line.
    guard.unlock();
    if (chip) {
      // Bytes leave no faster than the line carries them.
      auto send = [&](std::vector<uint8_t> piece) {
        // An idle line starts from now, a busy one from the end of the previous piece, so pauses
        // do not build up credit for a faster burst.
        lineFree = std::max(lineFree, std::chrono::steady_clock::now()) + lineTime(piece.size());
        chip->transmitToHost(piece);
        std::this_thread::sleep_until(lineFree);
      };
      if (!out.split) {
        send(std::move(out.wire));
      } else {
        size_t at = 0;
        size_t piece = 1;
        while (at < out.wire.size()) {
          size_t n = std::min(piece, out.wire.size() - at);
          send(std::vector<uint8_t>(out.wire.begin() + static_cast<long>(at),
                                    out.wire.begin() + static_cast<long>(at + n)));
          at += n;
          // Pieces run 1, 2, 3, 1 and so on: a frame of 8 bytes leaves as 1, 2, 3, 1, 1.
          piece = piece % 3 + 1;
          if (at < out.wire.size()) std::this_thread::sleep_for(kSplitGap);
        }
      }
    }
    // Let go before locking again: this may be the last reference, and the chip should not be
    // destroyed under the base's lock.
    chip.reset();
    guard.lock();
    // Counted once the line time has passed, and also when the chip was already gone.
    ++sent_;
    changed_.notify_all();
  }
}

void PelmBase::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(lock_);
  silent_ = silent;
}

void PelmBase::corruptFrames(PelmCorruption corruption, int count, uint8_t badDirective) {
  std::lock_guard<std::mutex> guard(lock_);
  corruption_ = corruption;
  corruptCount_ = corruption == PelmCorruption::kNone ? 0 : count;
  badDirective_ = badDirective;
}

void PelmBase::setSplitOutput(bool split) {
  std::lock_guard<std::mutex> guard(lock_);
  split_ = split;
}

void PelmBase::setOffset(std::optional<uint8_t> offset) {
  std::lock_guard<std::mutex> guard(lock_);
  offset_ = offset;
}

bool PelmBase::press(const PelmKeypadPress& press) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t serial = press.serial & 0xFFFFFF;
  auto known = std::find_if(keypads_.begin(), keypads_.end(), [serial](const auto& e) { return e.first == serial; });
  int kind = press.kind;
  // Kind 0 lets the base choose: nothing without flag 1, 0x90 for a listed keypad, 0x91 for an
  // unlisted one if flag 2 is set. Any other kind is sent as given, whatever the flags.
  if (kind == 0) {
    if (!(flags_ & 1)) return false;
    if (known != keypads_.end()) {
      kind = 0x90;
    } else if (flags_ & 2) {
      kind = 0x91;
    } else {
      return false;
    }
  }
  uint8_t pad = press.padId ? *press.padId : (known != keypads_.end() ? known->second : 0);
  uint8_t& last = sequences_[serial];
  uint8_t seq = press.sequence ? *press.sequence : static_cast<uint8_t>((last + 1) & 0x7F);
  // A sequence number given by the caller is also where the next press carries on; after 127 comes
  // 0.
  last = seq;
  // Bits 0 and 1 hold the revision, bits 3 and 4 the charge level, bit 5 the charge flag: revision
  // 2, level 3 and the flag set give 0x3A.
  const uint8_t status = static_cast<uint8_t>((press.revMajor & 3) | (press.chargeLevel & 3) << 3 |
                                              (press.chargeFlag ? 0x20 : 0));
  // Bytes 3 to 15 of the frame: base id, a spare byte, the revision minor
  // number, the status bits, the serial, three spare bytes, the key, the pad
  // id and the sequence number.
  queueFrame(static_cast<uint8_t>(kind),
             {properties_.baseId, 0x00, press.revMinor, status, static_cast<uint8_t>(serial >> 16),
              static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), 0x00, 0x00, 0x00,
              static_cast<uint8_t>(press.key), static_cast<uint8_t>(pad & 0x3F), static_cast<uint8_t>(seq & 0x7F)});
  // Also true while silent: the press was accepted, though no frame leaves.
  return true;
}

void PelmBase::sendFrame(uint8_t directive, const std::vector<uint8_t>& payload) {
  std::lock_guard<std::mutex> guard(lock_);
  queueFrame(directive, payload);
}

void PelmBase::sendBaseError(uint8_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  queueFrame(0xFF, {properties_.baseId, code});
}

void PelmBase::sendRaw(const std::vector<uint8_t>& wire) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bypasses framing, scrambling and corruption, but silence and splitting still apply.
  queueWire(wire);
}

void PelmBase::addKeypad(uint32_t serial, uint8_t padId) {
  std::lock_guard<std::mutex> guard(lock_);
  // Cut to 24 bits, the width a serial has on the wire, so that it compares equal to one sent by
  // the host.
  serial &= 0xFFFFFF;
  auto it = std::find_if(keypads_.begin(), keypads_.end(), [serial](const auto& e) { return e.first == serial; });
  if (it != keypads_.end()) {
    it->second = padId;
  } else {
    keypads_.emplace_back(serial, padId);
  }
}

std::vector<PelmPacket> PelmBase::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

bool PelmBase::waitForReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  // Damaged packets count as well, and clearReceived starts the count again from zero.
  return changed_.wait_for(guard, timeout, [&] { return received_.size() >= count; });
}

void PelmBase::clearReceived() {
  std::lock_guard<std::mutex> guard(lock_);
  received_.clear();
}

uint8_t PelmBase::modeFlags() const {
  std::lock_guard<std::mutex> guard(lock_);
  return flags_;
}

uint8_t PelmBase::channel() const {
  std::lock_guard<std::mutex> guard(lock_);
  return properties_.frequencyIndex;
}

std::vector<std::pair<uint32_t, uint8_t>> PelmBase::keypads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return keypads_;
}

size_t PelmBase::sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

bool PelmBase::waitForSent(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  // The count runs from the base's creation and is not reset, so add what you expect to an earlier
  // sent().
  return changed_.wait_for(guard, timeout, [&] { return sent_ >= count; });
}

HidIdentity pelmBridgeIdentity(uint16_t productId) {
  HidIdentity id;
  id.vendorId = 0x10C4;
  id.productId = productId;
  id.manufacturer = L"Tolvaring Group, Inc.";
  id.product = L"PELM RF Base";
  id.serial = L"00A1B2C3";
  return id;
}

PelmRig attachPelmRig(PelmBase::Properties properties, HidIdentity identity) {
  PelmRig rig{std::make_shared<VirtualCp2110>(std::move(identity)), std::make_shared<PelmBase>(properties)};
  // Both directions are wired before the chip is attached, so the host cannot open a bridge with
  // no base behind it.
  rig.chip->connect(rig.base);
  rig.base->attachTo(rig.chip);
  attach(rig.chip);
  return rig;
}

}  // namespace devbench
