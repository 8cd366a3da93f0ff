// CP2110 driver over hidapi. The chip carries UART bytes in interrupt reports
// whose report ID (1 to 63) is the number of data bytes that follow, and is
// configured through feature reports.
#include "platform/hid_uart.h"

#include "platform/device_access.h"

#include <hidapi.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReportSize = 64;
constexpr unsigned char kMaxDataReportId = 0x3F;

constexpr unsigned char kReportUartEnable = 0x41;
constexpr unsigned char kReportPurgeFifos = 0x43;
constexpr unsigned char kReportUartConfig = 0x50;
constexpr unsigned char kReportManufacturer1 = 0x61;
constexpr unsigned char kReportManufacturer2 = 0x62;
constexpr unsigned char kReportProduct1 = 0x63;
constexpr unsigned char kReportProduct2 = 0x64;
constexpr unsigned char kReportSerial = 0x65;

constexpr unsigned char kPurgeTransmit = 0x01;
constexpr unsigned char kPurgeReceive = 0x02;

constexpr unsigned char kStringDescriptorType = 0x03;
constexpr size_t kLongStringChars = 62;
constexpr size_t kSerialStringChars = 30;

struct Bridge {
  explicit Bridge(hid_device* h) : hid(h) {}
  ~Bridge() { hid_close(hid); }

  hid_device* const hid;
  // Reads, and the flush's draining of reports, one at a time.
  std::mutex readLock;
  // Writes and feature reports, one at a time (hidapi lets one read run
  // beside them, nothing else).
  std::mutex controlLock;
  // Bytes that arrived beyond what a read asked for; guarded by readLock.
  std::deque<uint8_t> pending;
  std::atomic<uint32_t> readTimeoutMs{HID_UART_DEFAULT_READ_TIMEOUT};
  std::atomic<uint32_t> writeTimeoutMs{HID_UART_DEFAULT_WRITE_TIMEOUT};
  std::atomic<bool> readsCancelled{false};
};

// A read waits in slices this long, to see a cancel.
constexpr int kReadSliceMs = 20;

// Open bridges by handle. A call holds its bridge alive, so a close that
// races a read cannot free what the read uses; the device is released when
// the last call returns.
std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

std::map<HidUartDevice, std::shared_ptr<Bridge>>& registry() {
  static std::map<HidUartDevice, std::shared_ptr<Bridge>> open;
  return open;
}

std::shared_ptr<Bridge> find(HidUartDevice device) {
  if (device == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(registryLock());
  auto it = registry().find(device);
  return it == registry().end() ? nullptr : it->second;
}

// Matching bridges in enumeration order; 0 matches any vendor or product.
std::vector<std::string> enumeratePaths(uint16_t vid, uint16_t pid) {
  std::vector<std::string> paths;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (hid_device_info* it = list; it != nullptr; it = it->next) {
    if (it->path == nullptr) continue;
    if ((vid == 0 || it->vendor_id == vid) && (pid == 0 || it->product_id == pid)) paths.emplace_back(it->path);
  }
  hid_free_enumeration(list);
  return paths;
}

bool sendFeature(Bridge& bridge, std::initializer_list<unsigned char> report) {
  std::vector<unsigned char> bytes(report);
  return hid_send_feature_report(bridge.hid, bytes.data(), bytes.size()) >= 0;
}

// A feature report's bytes, its ID first; empty on failure.
std::vector<unsigned char> getFeature(Bridge& bridge, unsigned char id) {
  std::vector<unsigned char> report(kReportSize, 0);
  report[0] = id;
  int n = hid_get_feature_report(bridge.hid, report.data(), report.size());
  if (n <= 0 || report[0] != id) return {};
  report.resize(static_cast<size_t>(n));
  return report;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Reads a string held in one or two feature reports of the form
// [id, descriptor length, 0x03, UTF-16LE ...] and [id, UTF-16LE ...].
HidUartStatus readString(HidUartDevice device, unsigned char firstId, int secondId, size_t maxChars,
                         char* buffer, uint8_t* length) {
  auto bridge = find(device);
  if (!bridge) return HID_UART_INVALID_DEVICE_OBJECT;
  if (buffer == nullptr) return HID_UART_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(bridge->controlLock);
  std::vector<unsigned char> first = getFeature(*bridge, firstId);
  if (first.size() < 3 || first[2] != kStringDescriptorType) return HID_UART_DEVICE_IO_FAILED;
  size_t chars = first[1] >= 2 ? std::min<size_t>((first[1] - 2) / 2, maxChars) : 0;
  std::vector<unsigned char> utf16(first.begin() + 3, first.end());
  if (chars * 2 > utf16.size() && secondId >= 0) {
    std::vector<unsigned char> second = getFeature(*bridge, static_cast<unsigned char>(secondId));
    if (second.empty()) return HID_UART_DEVICE_IO_FAILED;
    utf16.insert(utf16.end(), second.begin() + 1, second.end());
  }
  chars = std::min(chars, utf16.size() / 2);
  size_t n = 0;
  while (n < chars && utf16[2 * n] != 0) {
    buffer[n] = static_cast<char>(utf16[2 * n]);
    ++n;
  }
  buffer[n] = '\0';
  if (length != nullptr) *length = static_cast<uint8_t>(n);
  return HID_UART_SUCCESS;
}

}  // namespace

HidUartStatus HidUart_GetNumDevices(uint32_t* numDevices, uint16_t vid, uint16_t pid) {
  if (numDevices == nullptr) return HID_UART_INVALID_PARAMETER;
  *numDevices = 0;
  // An enumeration cannot tell an unusable HID layer from no devices.
  if (hid_init() != 0) return HID_UART_DEVICE_ACCESS_ERROR;
  *numDevices = static_cast<uint32_t>(enumeratePaths(vid, pid).size());
  return HID_UART_SUCCESS;
}

HidUartStatus HidUart_Open(HidUartDevice* device, uint32_t deviceNum, uint16_t vid, uint16_t pid) {
  if (device == nullptr) return HID_UART_INVALID_PARAMETER;
  *device = nullptr;
  std::vector<std::string> paths = enumeratePaths(vid, pid);
  if (deviceNum >= paths.size()) return HID_UART_DEVICE_NOT_FOUND;
  hid_device* hid = hid_open_path(paths[deviceNum].c_str());
  // Listed but not openable: most often the node's permissions.
  if (hid == nullptr) {
    platform::reportUsbAccessDenied(paths[deviceNum]);
    return HID_UART_DEVICE_ACCESS_ERROR;
  }
  auto bridge = std::make_shared<Bridge>(hid);
  if (!sendFeature(*bridge, {kReportUartEnable, 0x01})) return HID_UART_DEVICE_IO_FAILED;
  // Handles are never reused, so a stale one cannot reach a later bridge.
  static std::atomic<uintptr_t> lastHandle{0x10000};
  auto handle = reinterpret_cast<HidUartDevice>(lastHandle.fetch_add(0x10) + 0x10);
  std::lock_guard<std::mutex> guard(registryLock());
  registry()[handle] = std::move(bridge);
  *device = handle;
  return HID_UART_SUCCESS;
}

HidUartStatus HidUart_Close(HidUartDevice device) {
  std::shared_ptr<Bridge> bridge;
  {
    std::lock_guard<std::mutex> guard(registryLock());
    auto it = registry().find(device);
    if (device == nullptr || it == registry().end()) return HID_UART_INVALID_DEVICE_OBJECT;
    bridge = std::move(it->second);
    registry().erase(it);
  }
  return HID_UART_SUCCESS;  // the device closes when the last call using it returns
}

HidUartStatus HidUart_Read(HidUartDevice device, uint8_t* buffer, uint32_t numBytesToRead,
                           uint32_t* numBytesRead) {
  auto bridge = find(device);
  if (!bridge) return HID_UART_INVALID_DEVICE_OBJECT;
  if (buffer == nullptr || numBytesRead == nullptr) return HID_UART_INVALID_PARAMETER;
  *numBytesRead = 0;
  if (numBytesToRead == 0 || numBytesToRead > HID_UART_MAX_READ_SIZE) return HID_UART_INVALID_REQUEST_LENGTH;

  const auto deadline = Clock::now() + std::chrono::milliseconds(bridge->readTimeoutMs.load());
  std::lock_guard<std::mutex> guard(bridge->readLock);
  uint32_t got = 0;
  while (got < numBytesToRead && !bridge->pending.empty()) {
    buffer[got++] = bridge->pending.front();
    bridge->pending.pop_front();
  }
  unsigned char report[kReportSize];
  while (got < numBytesToRead && !bridge->readsCancelled) {
    int wait = std::min(remainingMs(deadline), kReadSliceMs);
    if (wait <= 0) break;
    int n = hid_read_timeout(bridge->hid, report, sizeof report, wait);
    if (n < 0) {
      *numBytesRead = got;
      return HID_UART_READ_ERROR;
    }
    if (n == 0) continue;
    unsigned char id = report[0];
    if (id == 0 || id > kMaxDataReportId) continue;  // not UART data
    size_t count = std::min<size_t>(id, static_cast<size_t>(n) - 1);
    for (size_t i = 0; i < count; ++i) {
      if (got < numBytesToRead) {
        buffer[got++] = report[1 + i];
      } else {
        bridge->pending.push_back(report[1 + i]);
      }
    }
  }
  *numBytesRead = got;
  return got == numBytesToRead ? HID_UART_SUCCESS : HID_UART_READ_TIMED_OUT;
}

HidUartStatus HidUart_CancelReads(HidUartDevice device) {
  auto bridge = find(device);
  if (!bridge) return HID_UART_INVALID_DEVICE_OBJECT;
  bridge->readsCancelled = true;
  return HID_UART_SUCCESS;
}

HidUartStatus HidUart_Write(HidUartDevice device, const uint8_t* buffer, uint32_t numBytesToWrite,
                            uint32_t* numBytesWritten) {
  auto bridge = find(device);
  if (!bridge) return HID_UART_INVALID_DEVICE_OBJECT;
  if (buffer == nullptr || numBytesWritten == nullptr) return HID_UART_INVALID_PARAMETER;
  *numBytesWritten = 0;
  if (numBytesToWrite == 0 || numBytesToWrite > HID_UART_MAX_WRITE_SIZE) return HID_UART_INVALID_REQUEST_LENGTH;

  const auto deadline = Clock::now() + std::chrono::milliseconds(bridge->writeTimeoutMs.load());
  std::lock_guard<std::mutex> guard(bridge->controlLock);
  unsigned char report[kReportSize];
  uint32_t sent = 0;
  while (sent < numBytesToWrite) {
    uint32_t chunk = std::min<uint32_t>(numBytesToWrite - sent, kMaxDataReportId);
    report[0] = static_cast<unsigned char>(chunk);
    std::memcpy(report + 1, buffer + sent, chunk);
    if (hid_write(bridge->hid, report, chunk + 1) < 0) {
      *numBytesWritten = sent;
      return HID_UART_WRITE_ERROR;
    }
    sent += chunk;
    *numBytesWritten = sent;
    if (sent < numBytesToWrite && Clock::now() > deadline) return HID_UART_WRITE_TIMED_OUT;
  }
  return HID_UART_SUCCESS;
}

HidUartStatus HidUart_FlushBuffers(HidUartDevice device, bool flushTransmit, bool flushReceive) {
  auto bridge = find(device);
  if (!bridge) return HID_UART_INVALID_DEVICE_OBJECT;
  unsigned char mask = static_cast<unsigned char>((flushTransmit ? kPurgeTransmit : 0) |
                                                  (flushReceive ? kPurgeReceive : 0));
  if (mask == 0) return HID_UART_SUCCESS;
  std::lock_guard<std::mutex> control(bridge->controlLock);
  bool purged = sendFeature(*bridge, {kReportPurgeFifos, mask});
  if (flushReceive) {
    // Reports already queued on the host side hold bytes the chip sent
    // before the purge; drop them too.
    std::lock_guard<std::mutex> read(bridge->readLock);
    bridge->pending.clear();
    unsigned char report[kReportSize];
    for (int i = 0; i < 4096 && hid_read_timeout(bridge->hid, report, sizeof report, 0) > 0; ++i) {
    }
  }
  return purged ? HID_UART_SUCCESS : HID_UART_DEVICE_IO_FAILED;
}

HidUartStatus HidUart_SetUartConfig(HidUartDevice device, uint32_t baudRate, uint8_t dataBits,
                                    uint8_t parity, uint8_t stopBits, uint8_t flowControl) {
  auto bridge = find(device);
  if (!bridge) return HID_UART_INVALID_DEVICE_OBJECT;
  if (baudRate < HID_UART_MIN_BAUD_RATE || baudRate > HID_UART_MAX_BAUD_RATE ||
      dataBits > HID_UART_EIGHT_DATA_BITS || parity > HID_UART_SPACE_PARITY ||
      stopBits > HID_UART_LONG_STOP_BIT || flowControl > HID_UART_RTS_CTS_FLOW_CONTROL) {
    return HID_UART_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> guard(bridge->controlLock);
  bool ok = sendFeature(*bridge, {kReportUartConfig, static_cast<unsigned char>(baudRate >> 24),
                                  static_cast<unsigned char>(baudRate >> 16),
                                  static_cast<unsigned char>(baudRate >> 8),
                                  static_cast<unsigned char>(baudRate), parity, flowControl, dataBits,
                                  stopBits});
  return ok ? HID_UART_SUCCESS : HID_UART_DEVICE_IO_FAILED;
}

HidUartStatus HidUart_SetTimeouts(HidUartDevice device, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
  auto bridge = find(device);
  if (!bridge) return HID_UART_INVALID_DEVICE_OBJECT;
  bridge->readTimeoutMs = readTimeoutMs;
  bridge->writeTimeoutMs = writeTimeoutMs;
  return HID_UART_SUCCESS;
}

HidUartStatus HidUart_GetManufacturingString(HidUartDevice device, char* buffer, uint8_t* length) {
  return readString(device, kReportManufacturer1, kReportManufacturer2, kLongStringChars, buffer, length);
}

HidUartStatus HidUart_GetProductString(HidUartDevice device, char* buffer, uint8_t* length) {
  return readString(device, kReportProduct1, kReportProduct2, kLongStringChars, buffer, length);
}

HidUartStatus HidUart_GetSerialString(HidUartDevice device, char* buffer, uint8_t* length) {
  return readString(device, kReportSerial, -1, kSerialStringChars, buffer, length);
}
