#include "receivers/drivers/read_usb_qelir.h"

#include "platform/debug_output.h"
#include "receivers/protocol/byte_text.h"
#include "receivers/protocol/hid_uart_status.h"

#include <algorithm>

namespace {

void log(const std::string& text) { platform::debugOutput(text); }

constexpr unsigned char kFrameMark = 0x3A;  // ':'

constexpr unsigned char kIrTable[133] = {
    0x37, 0x8E, 0xE5, 0x84, 0xD3, 0x2C, 0xBF, 0xAF, 0x97, 0x96, 0xEC, 0x8D, 0x6C, 0xA1, 0x59, 0x1F, 0x4B,
    0x89, 0x46, 0x73, 0xF4, 0x0A, 0xD7, 0x6D, 0xEA, 0x8C, 0x23, 0xE4, 0xC5, 0x6D, 0x66, 0x15, 0x7A, 0x7C,
    0xB4, 0x84, 0xBE, 0x22, 0x99, 0xD1, 0x35, 0x94, 0x8A, 0x65, 0x5D, 0x00, 0xE5, 0xCD, 0x04, 0x5D, 0xFD,
    0xB9, 0xE9, 0x6A, 0x00, 0x36, 0x12, 0x99, 0x9A, 0xC4, 0xE7, 0xDC, 0xFF, 0xC0, 0x72, 0x30, 0xEE, 0x01,
    0xA8, 0x74, 0x82, 0x2E, 0x4D, 0x30, 0x0E, 0xB6, 0xE6, 0x59, 0xAB, 0x73, 0x3D, 0x0C, 0x0F, 0xB1, 0xB2,
    0x8B, 0xE6, 0x7D, 0x0A, 0xFB, 0xFC, 0x71, 0x6C, 0x2F, 0xCF, 0xC8, 0x9F, 0xF4, 0x2F, 0xDD, 0x6D, 0x5C,
    0x83, 0xD0, 0xB5, 0x47, 0xE7, 0x26, 0x0A, 0xB4, 0x6B, 0x47, 0xDB, 0x61, 0x30, 0x67, 0xA6, 0x82, 0x7E,
    0x66, 0x29, 0x7D, 0xB8, 0xAE, 0xB3, 0xAA, 0xAC, 0x20, 0xA4, 0x71, 0x13, 0xA8, 0x62,
};

}  // namespace

// The length is given because the table holds zero bytes; built from the pointer alone, the string
// would end at the first of them.
const std::string m_irScrambleTable(reinterpret_cast<const char*>(kIrTable), sizeof kIrTable);

namespace {

const ReadThreadTexts kTexts = {
    "\r\n ================ Inside Run() of a QELReadUSB_QELIR thread.",
    "\r\n ================ Exiting Run(). If bc of an error, look at earlier output statements (above).\r\n",
    nullptr,
    "\r\n //////////////// calling CloseHandle() on m_thrBaseResponse. inside QELReadUSB_QELIR destructor.",
    "\r\n ////////////////   no m_thrBaseResponse so not calling CloseHandle(). inside QELReadUSB_QELIR destructor.",
};

}  // namespace

QELReadUSB_QELIR::QELReadUSB_QELIR() : QELBridgeReadThread(kTexts) {}

QELReadUSB_QELIR::~QELReadUSB_QELIR() { endThread(); }

std::optional<std::array<unsigned char, QELReadUSB_QELIR::kFrameSize>> QELReadUSB_QELIR::unscramble(
    const unsigned char raw[kFrameSize]) {
  const int k = static_cast<int>(raw[0]) - kFrameMark;
  const int tableSize = static_cast<int>(m_irScrambleTable.size());
  // Bytes 1 to 5 use table entries k + 1 to k + 5, so k may be -1. With 133 entries, seed bytes
  // 0x39 to 0xB9 pass; seed 0x3C gives k = 2 and entries 3 to 7.
  if (k + 1 < 0 || k + static_cast<int>(kFrameSize) - 1 >= tableSize) return std::nullopt;
  std::array<unsigned char, kFrameSize> out{};
  for (size_t i = 1; i < kFrameSize; ++i) {
    const auto t = static_cast<unsigned char>(m_irScrambleTable[static_cast<size_t>(k) + i]);
    // The subtraction comes before the XOR and wraps: a raw 0x00 becomes 0xFF.
    out[i] = static_cast<unsigned char>(static_cast<unsigned char>(raw[i] - 1) ^ t);
  }
  out[0] = kFrameMark;
  return out;
}

bool QELReadUSB_QELIR::isKeypadFrame(const std::array<unsigned char, kFrameSize>& frame) {
  auto padCharacter = [](unsigned char c) { return c >= 0x30 && c <= 0x3F; };
  return padCharacter(frame[2]) && padCharacter(frame[3]);
}

void QELReadUSB_QELIR::readLoop() {
  const HidUartDevice device = m_hDevice;
  // Wire bytes of the frame in hand.
  std::vector<unsigned char> held;
  held.reserve(kFrameSize);
  // The held bytes are what was left of a refused frame: it is searched for
  // a frame that begins later in it, one byte at a time, without a flush,
  // since the frame it ran into may already be in the bridge.
  bool searching = false;
  unsigned char raw[kFrameSize] = {};
  auto failed = [&](HidUartStatus status, uint32_t got) {
    if (got < kFrameSize) {
      log("\r\n ================ HidUart_Read() attempted to read 6 bytes and FAILED with error: " +
          hidUartStatusText(status) + ". Breaking from thread Run() loop.");
      HidUart_FlushBuffers(device, false, true);
    } else {
      log("\r\n ================ HidUart_Read() call failed BUT DID read 6 bytes. Error: " + hidUartStatusText(status));
    }
    held.clear();
    searching = false;
    return readFailed();
  };

  while (!m_bStop) {
    // No yield before the read, as in the PELM loop: the read blocks until
    // bytes come, and a yield on a busy machine only costs this thread time.
    if (held.empty()) {
      // Between frames: wait as long as the link's time-out for a first byte.
      log("\r\n ======= QELReadUSB_QELIR ========= calling HidUart_Read() in thread Run() method");
      log("\r\n");
      HidUart_SetTimeouts(device, m_linkReadTimeoutMs, m_linkReadTimeoutMs);
      uint32_t got = 0;
      HidUartStatus status = HidUart_Read(device, raw, 1, &got);
      if (status == HID_UART_READ_TIMED_OUT) {
        log("\r\n ================         read timed out, continue \r\n");
        continue;
      }
      if (status != HID_UART_SUCCESS) {
        if (failed(status, got)) return;
        continue;
      }
      held.push_back(raw[0]);
    }
    // The rest of the frame comes with its first byte or not at all.
    HidUart_SetTimeouts(device, kFrameGapMs, m_linkReadTimeoutMs);
    const uint32_t want = static_cast<uint32_t>(kFrameSize - held.size());
    uint32_t got = 0;
    HidUartStatus status = HidUart_Read(device, raw, want, &got);
    held.insert(held.end(), raw, raw + std::min(got, want));
    if (status != HID_UART_SUCCESS && status != HID_UART_READ_TIMED_OUT) {
      if (failed(status, static_cast<uint32_t>(held.size()))) return;
      continue;
    }
    readSucceeded();
    if (held.size() < kFrameSize) {
      if (status == HID_UART_SUCCESS) {
        log("  ================  HidUart_Read() returned HID_UART_SUCCESS, but instead of 6 it only read: " +
            std::to_string(held.size()) + " bytes");
      } else if (!searching) {
        log("\r\n ================ Only " + std::to_string(held.size()) +
            " bytes of a frame came before a pause. Frame dropped.");
      }
      held.clear();
      searching = false;
      continue;
    }

    auto frame = unscramble(held.data());
    if (!frame && !searching) {
      // Not a frame of this link, or the stream has slipped: what follows in
      // the bridge would be read out of step, so it goes too.
      log("\r\n ================ Frame seed byte " + byteToDecString(held[0]) +
          " lies outside the scramble table. Frame dropped, flushing buffers.");
      HidUart_FlushBuffers(device, false, true);
      held.clear();
      continue;
    }
    if (!frame || !isKeypadFrame(*frame)) {
      if (!searching) {
        log("\r\n ================ Frame with a pad id no keypad sends (" + byteToDecString((*frame)[2]) + ", " +
            byteToDecString((*frame)[3]) + "). Frame dropped.");
      }
      held.erase(held.begin());
      searching = true;
      continue;
    }
    queueFrame(Frame(frame->begin(), frame->end()));
    held.clear();
    searching = false;
  }
}
