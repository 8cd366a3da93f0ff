// The receiver's side of the Gen3 reports, written from their description
// (layouts, CRC-16/ARC low byte first, the PELM packets they may carry) and
// not from the host's code.
#include "tools/devbench/gen3_base.h"

#include <algorithm>

namespace devbench {

namespace {

constexpr size_t kPacket = 64;
// Bytes 0 to 61 go into the checksum, and the CRC fills bytes 62 and 63 of the 64.
constexpr size_t kCovered = 62;
constexpr size_t kWritten = 65;  // the report number, then the packet

// Bitwise CRC, low bit first, starting from 0 with no final inversion. The single byte 0x01 gives
// 0xC0C1, and a run of zero bytes gives 0. The order of the two CRC bytes on the wire is left to
// the callers, since the two packet formats differ in it.
uint16_t crcArc(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

}  // namespace

Gen3Base::Gen3Base(HidIdentity identity) : VirtualHidDevice(std::move(identity)) {
  // Started in the constructor body, when the lock, the queue and the flags that the thread uses
  // already exist.
  line_ = std::thread([this] { lineLoop(); });
}

Gen3Base::~Gen3Base() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The thread must end before the members it uses are destroyed. A report it has already taken
  // from the queue is still sent; those left in the queue are dropped.
  line_.join();
}

// Parsing, recording and answering happen under one hold of the lock, so a test woken by
// waitForReceived also finds the state and settings which that report changed. A malformed report
// is recorded too, and its full length is returned as if written.
int Gen3Base::outputReport(const uint8_t* data, size_t length) {
  std::unique_lock<std::mutex> guard(lock_);
  Gen3Received r = take(data, length);
  received_.push_back(r);
  changed_.notify_all();
  if (r.good) answer(r);
  // The observer is copied under the lock and called after its release: the mutex is not
  // recursive, so an observer calling state() or press() would otherwise block on it.
  ReportObserver observer = observer_;
  guard.unlock();
  if (observer) observer(r);
  return static_cast<int>(length);
}

// The receiver has no feature reports.
int Gen3Base::setFeatureReport(const uint8_t*, size_t) { return -1; }
int Gen3Base::getFeatureReport(uint8_t*, size_t) { return -1; }

// Sorts a report into malformed, PELM or Gen3, and sets good only when the CRC matches. Wherever
// the layout cannot be followed, the payload is the whole report, so that an observer can still
// show it.
Gen3Received Gen3Base::take(const uint8_t* data, size_t length) {
  Gen3Received r;
  r.report.assign(data, data + length);
  if (length >= 2) r.directive = data[1];
  // The length is tested first, so data[0] is read only from a report of full size.
  if (length != kWritten || data[0] != 0) {
    r.payload = r.report;
    return r;
  }
  const uint8_t* packet = data + 1;
  if (packet[0] == 0x02) {
    // A PELM packet: STX, directive, length, payload, CRC high, CRC low.
    r.kind = Gen3Received::Kind::kPelm;
    r.directive = packet[1];
    const size_t len = packet[2];
    // The length byte comes from the host and is checked before it is used as an offset. The
    // largest that fits is 59: 3 + 59 + 2 = 64, with the CRC in bytes 62 and 63.
    if (3 + len + 2 > kPacket) {
      r.payload = r.report;
      return r;
    }
    r.payload.assign(packet + 3, packet + 3 + len);
    const uint16_t carried = static_cast<uint16_t>(packet[3 + len] << 8 | packet[4 + len]);
    // The leading 0x02 is outside this CRC, which covers directive, length and payload, hence len
    // + 2 bytes from byte 1. Whatever follows the CRC in the packet is ignored.
    r.good = crcArc(packet + 1, len + 2) == carried;
    return r;
  }
  r.kind = Gen3Received::Kind::kGen3;
  r.directive = packet[0];
  // Always 61 bytes, which is why answer() can index d[11] and d[13] without a size check.
  r.payload.assign(packet + 1, packet + kCovered);
  const uint16_t carried = static_cast<uint16_t>(packet[62] | packet[63] << 8);
  r.good = crcArc(packet, kCovered) == carried;
  return r;
}

// Called only for reports with a right CRC. Applies the directive to the state or settings first
// and queues the reply last, so the reply to a channel change already carries the new channel.
void Gen3Base::answer(const Gen3Received& r) {
  const std::vector<uint8_t>& d = r.payload;
  if (r.kind == Gen3Received::Kind::kGen3) {
    switch (r.directive) {
      case 0x10:
        // Payload index i is packet byte i + 1.
        state_.powered = (d[11] & 0x01) != 0;
        state_.acceptingVotes = (d[11] & 0x04) != 0;
        state_.pollByte = d[13];
        break;
      case 0x11:
        break;
      default:
        return;  // not a directive this receiver knows: no answer
    }
  } else {
    switch (r.directive) {
      case 0x03:
        // A shorter payload changes nothing here but is still acknowledged, unlike directive 0x13
        // below, which gets no answer when it is too short.
        if (d.size() >= 2) settings_.channel = d[1];
        break;
      case 0x06:
        if (!d.empty()) state_.mode = d[0];
        break;
      case 0x13: {
        if (d.size() < 4) return;
        // The serial comes high byte first: 00 1A 2B is 0x001A2B.
        const uint32_t serial = uint32_t{d[0]} << 16 | uint32_t{d[1]} << 8 | d[2];
        // One entry for each serial: a repeated serial takes the new pad number and keeps its
        // place in the list.
        auto it = std::find_if(state_.keypads.begin(), state_.keypads.end(),
                               [serial](const auto& e) { return e.first == serial; });
        if (it != state_.keypads.end()) {
          it->second = d[3];
        } else {
          state_.keypads.emplace_back(serial, d[3]);
        }
        break;
      }
      default:
        return;
    }
  }
  // Tested after the changes above, so a silent receiver still follows the host's directives.
  if (silent_) return;
  // The configuration reply answers 0x11; everything else is acknowledged
  // with the directive it answers in byte 1.
  queueReport(replyReport(r.directive));
}

// Builds the 62 bytes before the CRC, which queueReport adds. The 16-bit fields go low byte first.
std::vector<uint8_t> Gen3Base::replyReport(uint8_t kind) const {
  const Gen3Settings& s = settings_;
  std::vector<uint8_t> p(kCovered, 0);
  p[0] = 0x90;
  p[1] = kind;
  p[2] = s.firmwareMinor;
  p[3] = s.firmwareMajor;
  p[4] = s.channel;
  p[5] = static_cast<uint8_t>(s.keypadsPolled & 0xFF);
  p[6] = static_cast<uint8_t>(s.keypadsPolled >> 8);
  p[7] = s.powerLevel;
  p[8] = s.type;
  p[9] = static_cast<uint8_t>(s.rosterSize & 0xFF);
  p[10] = static_cast<uint8_t>(s.rosterSize >> 8);
  p[11] = s.failureCodes;
  p[12] = s.statusCode;
  p[13] = s.statusData;
  for (size_t k = 0; k < 9; ++k) {
    // Two channels share a byte, the odd one in the high half: levels 5 and 9 on channels 1 and 2
    // make byte 14 0x59.
    p[14 + k] = static_cast<uint8_t>((s.rfActivity[2 * k] & 0x0F) << 4 | (s.rfActivity[2 * k + 1] & 0x0F));
  }
  return p;
}

void Gen3Base::queueReport(std::vector<uint8_t> p) {
  p.resize(kCovered, 0);
  // A negative count stays as it is and so corrupts without end; a positive one is used up by one
  // for each report queued here.
  const Gen3Corruption corruption = corruptCount_ != 0 ? corruption_ : Gen3Corruption::kNone;
  if (corruptCount_ > 0) --corruptCount_;
  // Changed before the CRC is computed, so the host gets a valid checksum over an unexpected first
  // byte, such as 0x91 for 0x90.
  if (corruption == Gen3Corruption::kWrongKind) p[0] = static_cast<uint8_t>(p[0] + 1);
  const uint16_t crc = crcArc(p.data(), kCovered);
  uint8_t low = static_cast<uint8_t>(crc & 0xFF);
  uint8_t high = static_cast<uint8_t>(crc >> 8);
  if (corruption == Gen3Corruption::kCrcHighFirst) std::swap(low, high);
  if (corruption == Gen3Corruption::kBadCrc) low = static_cast<uint8_t>(low ^ 0x5A);
  p.push_back(low);
  p.push_back(high);
  if (corruption == Gen3Corruption::kShort) p.pop_back();
  outbox_.push_back(std::move(p));
  changed_.notify_all();
}

// Sends the queue in order, one report at a time. The lock is released while it sleeps and sends,
// so the host can go on writing and tests can go on queueing meanwhile.
void Gen3Base::lineLoop() {
  auto due = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !outbox_.empty(); });
    if (stopping_) return;
    std::vector<uint8_t> report = std::move(outbox_.front());
    outbox_.pop_front();
    guard.unlock();
    std::this_thread::sleep_until(due);
    sendInputReport(report);  // dropped once the device is unplugged
    // Reports queued together leave at 0, 1 and 2 ms. After an idle spell the maximum restarts the
    // schedule from now, so missed intervals are not made up by a burst.
    due = std::max(due, std::chrono::steady_clock::now()) + kInterval;
    guard.lock();
    ++sent_;
    changed_.notify_all();
  }
}

void Gen3Base::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(lock_);
  silent_ = silent;
}

void Gen3Base::failStringRequests(bool fail) {
  std::lock_guard<std::mutex> guard(lock_);
  stringsFail_ = fail;
}

bool Gen3Base::answersStringRequests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !stringsFail_;
}

void Gen3Base::corruptReports(Gen3Corruption corruption, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  corruption_ = corruption;
  corruptCount_ = corruption == Gen3Corruption::kNone ? 0 : count;
}

void Gen3Base::press(const Gen3Press& press) {
  std::vector<uint8_t> p(kCovered, 0);
  p[0] = 0x80;
  p[2] = static_cast<uint8_t>(press.serial >> 16);
  p[3] = static_cast<uint8_t>(press.serial >> 8);
  p[4] = static_cast<uint8_t>(press.serial);
  // Charge 3, spare bits 0 and pad 0x123 give 0xC1 here and 0x23 in the next byte. Pad bits above
  // the twelfth are cut off.
  p[5] = static_cast<uint8_t>((press.charge & 3) << 6 | (press.spareBits & 3) << 4 | ((press.padId >> 8) & 0x0F));
  p[6] = static_cast<uint8_t>(press.padId & 0xFF);
  for (size_t i = 0; i < 3 && i < press.key.size(); ++i) p[11 + i] = static_cast<uint8_t>(press.key[i]);
  std::lock_guard<std::mutex> guard(lock_);
  queueReport(std::move(p));
}

// Bypasses queueReport: the bytes go out with no padding, no CRC added and no corruption applied,
// and they do not use up the corruption count.
void Gen3Base::sendReport(std::vector<uint8_t> report) {
  std::lock_guard<std::mutex> guard(lock_);
  outbox_.push_back(std::move(report));
  changed_.notify_all();
}

void Gen3Base::sendReply(uint8_t kind) {
  std::lock_guard<std::mutex> guard(lock_);
  queueReport(replyReport(kind));
}

void Gen3Base::setSettings(const Gen3Settings& settings) {
  // Replaces every field, including a channel the host has set by PELM directive 0x03.
  std::lock_guard<std::mutex> guard(lock_);
  settings_ = settings;
}

void Gen3Base::setReportObserver(ReportObserver observer) {
  std::lock_guard<std::mutex> guard(lock_);
  observer_ = std::move(observer);
}

std::vector<Gen3Received> Gen3Base::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

// The count is a total since construction, not of new reports, so the wait ends at once if it has
// already been reached. False means the time ran out.
bool Gen3Base::waitForReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return received_.size() >= count; });
}

Gen3Base::State Gen3Base::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

Gen3Settings Gen3Base::settings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return settings_;
}

size_t Gen3Base::sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

bool Gen3Base::waitForSent(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return sent_ >= count; });
}

HidIdentity gen3Identity(const std::wstring& serial) {
  HidIdentity id;
  id.vendorId = 0x078C;
  id.productId = 0x0700;
  id.manufacturer = L"Quelmoor";
  id.product = L"RF Gen3 Receiver";
  id.serial = serial;
  return id;
}

std::shared_ptr<Gen3Base> attachGen3Base(HidIdentity identity) {
  auto base = std::make_shared<Gen3Base>(std::move(identity));
  attach(base);
  return base;
}

}  // namespace devbench
