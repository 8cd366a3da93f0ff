/*
 * Imitates a CP2110 at the level of HID reports, between the host's reports and a UartPeer that
 * stands for the device on the serial line. Feature reports switch the UART on, set its line
 * parameters and read back settings and strings; data reports carry bytes both ways. Bytes pass
 * only while the UART is enabled, and come out garbled when the two sides' settings differ. One
 * lock guards the counters, settings and peer, and is released before data is handed to the peer
 * or the host, so either may call back in.
 */
#include "tools/devbench/virtual_cp2110.h"

#include <algorithm>
#include <cstring>

namespace devbench {

namespace {

// Report ids 1 to 0x3F are data reports, and the id is also the number of data bytes that follow.
constexpr uint8_t kMaxDataReport = 0x3F;
constexpr uint8_t kUartEnable = 0x41;
constexpr uint8_t kUartStatus = 0x42;
constexpr uint8_t kPurgeFifos = 0x43;
constexpr uint8_t kVersion = 0x46;
constexpr uint8_t kUartConfigReport = 0x50;
constexpr uint8_t kManufacturer1 = 0x61;
constexpr uint8_t kManufacturer2 = 0x62;
constexpr uint8_t kProduct1 = 0x63;
constexpr uint8_t kProduct2 = 0x64;
constexpr uint8_t kSerial = 0x65;
constexpr size_t kFeatureSize = 64;

// What a receiver makes of bytes sent at the wrong speed or framing.
std::vector<uint8_t> garble(std::vector<uint8_t> bytes) {
  // A fixed mapping that keeps the length, so a test sees the same wrong bytes on each run: 0x00
  // becomes 0xE0.
  for (auto& b : bytes) b = static_cast<uint8_t>((b ^ 0xA5) + 0x3B);
  return bytes;
}

// Cuts the report to the caller's buffer and returns the number of bytes copied, which may be less
// than the report holds.
int fill(uint8_t* data, size_t length, const std::vector<uint8_t>& report) {
  size_t n = std::min(length, report.size());
  std::memcpy(data, report.data(), n);
  return static_cast<int>(n);
}

}  // namespace

HidIdentity VirtualCp2110::defaultIdentity() {
  HidIdentity id;
  id.vendorId = 0x10C4;
  id.productId = 0xEA80;
  id.manufacturer = L"Silicon Laboratories";
  id.product = L"CP2110 HID USB-to-UART Bridge";
  id.serial = L"0001";
  return id;
}

VirtualCp2110::VirtualCp2110(HidIdentity identity) : VirtualHidDevice(std::move(identity)) {}

void VirtualCp2110::connect(std::weak_ptr<UartPeer> peer) {
  std::lock_guard<std::mutex> guard(lock_);
  peer_ = std::move(peer);
}

// Call with lock_ held. Flow control and stop bits are not compared, so a difference there does
// not garble anything. With no peer left the result is false. The peer's uartConfig() runs under
// this lock and so must not call back into the chip.
bool VirtualCp2110::lineMatches() const {
  auto peer = peer_.lock();
  if (!peer) return false;
  UartConfig theirs = peer->uartConfig();
  return theirs.baudRate == state_.config.baudRate && theirs.dataBits == state_.config.dataBits &&
         theirs.parity == state_.config.parity;
}

void VirtualCp2110::transmitToHost(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> line;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Nothing is buffered for later: bytes that arrive while the UART is off or the chip is
    // unplugged are only counted as lost.
    if (!state_.uartEnabled || !attached()) {
      state_.bytesLost += bytes.size();
      return;
    }
    line = lineMatches() ? bytes : garble(bytes);
    state_.bytesToHost += line.size();
  }
  // Splits the bytes into reports of at most 63, each led by its own count: 150 bytes go out as
  // 63, 63 and 24.
  for (size_t at = 0; at < line.size(); at += kMaxDataReport) {
    size_t n = std::min<size_t>(kMaxDataReport, line.size() - at);
    std::vector<uint8_t> report(n + 1);
    report[0] = static_cast<uint8_t>(n);
    std::memcpy(report.data() + 1, line.data() + at, n);
    sendInputReport(report);
  }
}

int VirtualCp2110::outputReport(const uint8_t* data, size_t length) {
  std::shared_ptr<UartPeer> peer;
  std::vector<uint8_t> line;
  {
    std::lock_guard<std::mutex> guard(lock_);
    uint8_t id = data[0];
    // The report must hold the id byte and all the data it announces: id 5 needs at least 6 bytes.
    // Longer reports are accepted and counted as odd, and their tail is ignored.
    if (id == 0 || id > kMaxDataReport || length < size_t{id} + 1u) {
      ++state_.rejectedReports;
      return -1;
    }
    ++state_.dataReports;
    if (length != size_t{id} + 1u) ++state_.oddLengthReports;
    state_.bytesFromHost += id;
    peer = peer_.lock();
    // The host still gets success when its bytes go nowhere; the loss shows only in bytesLost, and
    // bytesFromHost includes them too.
    if (!state_.uartEnabled || !peer) {
      state_.bytesLost += id;
      return static_cast<int>(length);
    }
    std::vector<uint8_t> bytes(data + 1, data + 1 + id);
    line = lineMatches() ? std::move(bytes) : garble(std::move(bytes));
  }
  // Called without the lock, because a peer that answers at once through transmitToHost() would
  // otherwise deadlock on it.
  peer->receiveFromHost(line);
  return static_cast<int>(length);
}

int VirtualCp2110::setFeatureReport(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  uint8_t id = data[0];
  auto reject = [this] {
    ++state_.rejectedReports;
    return -1;
  };
  // A failure set by failFeatureReport() comes before any other check, changes no state and is not
  // counted as a rejected report.
  if (failing_.count(id)) return -1;
  switch (id) {
    case kUartEnable:
      if (length < 2 || data[1] > 1) return reject();
      state_.uartEnabled = data[1] == 1;
      return static_cast<int>(length);
    case kPurgeFifos:
      // The value is a bit mask, 1 for transmit, 2 for receive and 3 for both. No data is held
      // here, so a purge is only counted.
      if (length < 2 || data[1] == 0 || data[1] > 3) return reject();
      if (data[1] & 1) ++state_.purgeTransmit;
      if (data[1] & 2) ++state_.purgeReceive;
      return static_cast<int>(length);
    case kUartConfigReport: {
      if (length < 9) return reject();
      UartConfig c;
      // The baud rate comes high byte first: 38400 is 00 00 96 00.
      c.baudRate = uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 8 | data[4];
      c.parity = data[5];
      c.flowControl = data[6];
      c.dataBits = data[7];
      c.stopBits = data[8];
      // The values are checked in a local copy, so a rejected report leaves the previous settings
      // in force.
      if (c.baudRate < 300 || c.baudRate > 1000000 || c.parity > 4 || c.flowControl > 1 || c.dataBits > 3 ||
          c.stopBits > 1) {
        return reject();
      }
      state_.config = c;
      state_.configReports.emplace_back(data, data + 9);
      return static_cast<int>(length);
    }
    default:
      return reject();  // read-only or unknown; the strings are not programmable here
  }
}

// Builds one 64-byte report of a string in UTF-16, low byte first. Manufacturer and product
// strings span two reports: the first has 61 bytes of text after its three header bytes, the
// second has 63 after its id. Together that is 124 bytes, the 62 characters allowed. The serial's
// 30 characters take 60 bytes and fit in one report.
std::vector<uint8_t> VirtualCp2110::stringReport(uint8_t id) const {
  const HidIdentity& ident = identity();
  const std::wstring& text = (id == kManufacturer1 || id == kManufacturer2) ? ident.manufacturer
                             : (id == kProduct1 || id == kProduct2)         ? ident.product
                                                                            : ident.serial;
  size_t maxChars = id == kSerial ? 30 : 62;
  size_t chars = std::min(text.size(), maxChars);
  std::vector<uint8_t> utf16;
  for (size_t i = 0; i < chars; ++i) {
    utf16.push_back(static_cast<uint8_t>(text[i] & 0xFF));
    utf16.push_back(static_cast<uint8_t>((text[i] >> 8) & 0xFF));
  }
  std::vector<uint8_t> report(kFeatureSize, 0);
  report[0] = id;
  if (id == kManufacturer2 || id == kProduct2) {
    // Text byte 61 goes to report[1]. It is the high byte of the 31st character, so that character
    // is split between the two reports.
    for (size_t i = 61; i < utf16.size() && i - 61 + 1 < kFeatureSize; ++i) report[1 + i - 61] = utf16[i];
  } else {
    // The length covers the whole string, even the part in the second report, plus this byte and
    // the type byte after it: "0001" gives 10. 0x03 is the USB string descriptor type.
    report[1] = static_cast<uint8_t>(2 * chars + 2);
    report[2] = 0x03;
    for (size_t i = 0; i < utf16.size() && 3 + i < kFeatureSize; ++i) report[3 + i] = utf16[i];
  }
  return report;
}

// On entry data[0] names the report wanted; the reply then overwrites the buffer from that byte
// on.
int VirtualCp2110::getFeatureReport(uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  uint8_t id = data[0];
  if (failing_.count(id)) return -1;
  switch (id) {
    case kUartEnable:
      return fill(data, length, {kUartEnable, static_cast<uint8_t>(state_.uartEnabled ? 1 : 0)});
    case kUartStatus:
      // The status is always all zeros, whatever the line is doing.
      return fill(data, length, {kUartStatus, 0, 0, 0, 0, 0, 0});
    case kVersion:
      return fill(data, length, {kVersion, 0x0A, 0x01});
    case kUartConfigReport: {
      const UartConfig& c = state_.config;
      return fill(data, length,
                  {kUartConfigReport, static_cast<uint8_t>(c.baudRate >> 24), static_cast<uint8_t>(c.baudRate >> 16),
                   static_cast<uint8_t>(c.baudRate >> 8), static_cast<uint8_t>(c.baudRate), c.parity,
                   c.flowControl, c.dataBits, c.stopBits});
    }
    case kManufacturer1:
    case kManufacturer2:
    case kProduct1:
    case kProduct2:
    case kSerial:
      return fill(data, length, stringReport(id));
    default:
      ++state_.rejectedReports;
      return -1;
  }
}

// Returns a copy made under the lock, so the counters in it belong to one moment.
VirtualCp2110::State VirtualCp2110::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

// The failure applies to both reading and writing this report, and lasts until it is called again
// with fail false.
void VirtualCp2110::failFeatureReport(uint8_t reportId, bool fail) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fail) {
    failing_.insert(reportId);
  } else {
    failing_.erase(reportId);
  }
}

}  // namespace devbench
