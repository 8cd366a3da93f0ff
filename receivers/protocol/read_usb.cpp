#include "receivers/protocol/read_usb.h"

#include "platform/debug_output.h"
#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/byte_text.h"
#include "receivers/protocol/directives.h"
#include "receivers/protocol/hid_uart_status.h"

#include <algorithm>
#include <string>

namespace {

constexpr unsigned char kStx = 0x02;
constexpr size_t kHeaderSize = 4;

bool acceptedDirective(unsigned char directive) {
  switch (directive) {
    case 0x80: case 0x81: case 0x90: case 0x91: case 0x93: case 0xFF: return true;
    default: return false;
  }
}

void log(const std::string& text) { platform::debugOutput(text); }

void flushReceive(HidUartDevice device) { HidUart_FlushBuffers(device, false, true); }

unsigned char plain(const std::vector<unsigned char>& raw, size_t at, unsigned k, size_t index) {
  return QELReceiverRF::descrambleByte(raw[at], static_cast<unsigned char>(k + index));
}

const ReadThreadTexts kTexts = {
    "\r\n ================ Inside Run() of a QELReadUSB thread.",
    "\r\n ================ Exiting Run(). If bc of an error, look at earlier output statements (above).\r\n",
    nullptr,
    "\r\n //////////////// calling CloseHandle() on m_thrBaseResponse. inside QELReadUSB destructor.",
    "\r\n ////////////////   no m_thrBaseResponse so not calling CloseHandle(). inside QELReadUSB destructor.",
};

}  // namespace

QELReadUSB::QELReadUSB() : QELBridgeReadThread(kTexts) {}

QELReadUSB::~QELReadUSB() { endThread(); }

size_t QELReadUSB::nextFrameStart(const std::vector<unsigned char>& bytes, size_t from) {
  for (size_t at = from; at < bytes.size(); ++at) {
    if (at + 1 >= bytes.size()) return at;
    const unsigned k = QELReceiverRF::descrambleByte(bytes[at], 0);
    if (plain(bytes, at + 1, k, 0) != kStx) continue;
    if (at + 2 >= bytes.size() || acceptedDirective(plain(bytes, at + 2, k, 1))) return at;
  }
  return bytes.size();
}

void QELReadUSB::readLoop() {
  const HidUartDevice device = m_hDevice;
  // Scrambled bytes read and not yet used. A read that times out keeps what
  // came, and the next read asks only for the rest, so the bytes that follow
  // are never taken for a new header.
  std::vector<unsigned char> held;
  // The held bytes were found by a search after a bad frame, not read as
  // the start of one: a header in them that proves false is searched past,
  // not flushed, since the frames after it may be in the bridge already.
  bool searching = false;
  std::vector<unsigned char> chunk;

  // Reads until `want` bytes are held; the read's status.
  auto fill = [&](size_t want, uint32_t* got) {
    chunk.assign(want - held.size(), 0);
    *got = 0;
    HidUartStatus status = HidUart_Read(device, chunk.data(), static_cast<uint32_t>(chunk.size()), got);
    const uint32_t kept = std::min<uint32_t>(*got, static_cast<uint32_t>(chunk.size()));
    held.insert(held.end(), chunk.begin(), chunk.begin() + kept);
    return status;
  };
  // Past a bad frame: carry on at the next place in what is held where a
  // frame may begin.
  auto searchPast = [&](size_t from) {
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(nextFrameStart(held, from)));
    searching = !held.empty();
  };

  while (!m_bStop) {
    // No yield before the read: the read blocks until bytes come, so the loop
    // never spins, and on a busy machine a yield costs this thread a whole
    // time slice of whatever else runs; at the line's full rate the bridge's
    // input queue then overflows and presses are lost.
    if (held.size() < kHeaderSize) {
      uint32_t got = 0;
      HidUartStatus status = fill(kHeaderSize, &got);
      if (status == HID_UART_READ_TIMED_OUT) continue;
      if (status != HID_UART_SUCCESS) {
        if (held.size() < kHeaderSize) {
          log("\r\n ================ HidUart_Read() attempted to read 4 bytes and FAILED with error: " +
              hidUartStatusText(status) + ". Breaking from thread Run() loop.");
          flushReceive(device);
        } else {
          log(" ================ HidUart_Read() call failed BUT DID read 4 bytes. Error: " + hidUartStatusText(status));
        }
        held.clear();
        searching = false;
        if (readFailed()) return;
        continue;
      }
      readSucceeded();
      if (held.size() < kHeaderSize) {
        log("  ================  HidUart_Read() returned HID_UART_SUCCESS, but instead of 4 it only read: " +
            std::to_string(held.size()) + " bytes");
        continue;
      }
    }

    const unsigned k = QELReceiverRF::descrambleByte(held[0], 0);
    const unsigned char stx = plain(held, 1, k, 0);
    const unsigned char directive = plain(held, 2, k, 1);
    if (stx != kStx || !acceptedDirective(directive)) {
      if (searching) {
        searchPast(1);
        continue;
      }
      if (stx != kStx) {
        log(" ================  Invalid STX.  Flushing buffers.");
      } else {
        log("\r\n ================ Invalid directive received: " + byteToDecString(directive));
      }
      flushReceive(device);
      held.clear();
      continue;
    }
    const unsigned char len = plain(held, 3, k, 2);
    const size_t wireSize = static_cast<size_t>(len) + 6;  // header byte, packet, CRC
    if (held.size() < wireSize) {
      uint32_t got = 0;
      HidUartStatus status = fill(wireSize, &got);
      if (status != HID_UART_SUCCESS || held.size() < wireSize) {
        // A frame cut short and then silence: nothing of it is worth keeping.
        flushReceive(device);
        held.clear();
        searching = false;
        continue;
      }
    }

    Frame frame(static_cast<size_t>(len) + 5);
    frame[0] = stx;
    frame[1] = directive;
    frame[2] = len;
    for (size_t i = 3; i < frame.size(); ++i) frame[i] = plain(held, i + 1, k, i);
    const uint16_t msgCrc = static_cast<uint16_t>(frame[len + 3] << 8 | frame[len + 4]);
    if (crc16Arc(frame.data() + 1, static_cast<size_t>(len) + 2) != msgCrc) {
      log("\r\n ================ CRC error. CRC was NOT equal to msgCRC. Clearing data and breaking from loop.");
      // Most often a frame cut short, whose length took in the start of the
      // next one: look for that one in what was read.
      searchPast(1);
      continue;
    }
    queueFrame(bytesToVector(frame.data(), static_cast<int>(frame.size())));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(wireSize));
    searching = false;
  }
}
