#include "receivers/protocol/read_usb.h"

#include "platform/debug_output.h"
#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/byte_text.h"
#include "receivers/protocol/directives.h"
#include "receivers/protocol/failure_backoff.h"
#include "receivers/protocol/hid_uart_status.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

namespace {

constexpr unsigned char kStx = 0x02;
constexpr uint32_t kHeaderSize = 4;

bool acceptedDirective(unsigned char directive) {
  switch (directive) {
    case 0x80: case 0x81: case 0x90: case 0x91: case 0x93: case 0xFF: return true;
    default: return false;
  }
}

void log(const std::string& text) { platform::debugOutput(text); }

void flushReceive(HidUartDevice device) { HidUart_FlushBuffers(device, false, true); }

// The frame buffer, a heap byte buffer grown in place.
class FrameBuffer {
 public:
  FrameBuffer() : bytes_(new unsigned char[kHeaderSize]()) {}
  ~FrameBuffer() { delete[] bytes_; }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  unsigned char* data() { return bytes_; }
  unsigned char** address() { return &bytes_; }

 private:
  unsigned char* bytes_;
};

}  // namespace

QELReadUSB::QELReadUSB() : m_pQueueLock(std::make_unique<std::mutex>()) {}

QELReadUSB::~QELReadUSB() {
  if (m_thrBaseResponse.valid()) {
    log("\r\n //////////////// calling CloseHandle() on m_thrBaseResponse. inside QELReadUSB destructor.");
    m_bStop = true;
    m_thrBaseResponse.close();
  } else {
    log("\r\n ////////////////   no m_thrBaseResponse so not calling CloseHandle(). inside QELReadUSB destructor.");
  }
}

bool QELReadUSB::startThread() {
  if (m_thrBaseResponse.valid()) {
    if (!m_thrBaseResponse.exitCode()) return true;  // still running
    m_thrBaseResponse.close();
  }
  m_bStop = false;
  return m_thrBaseResponse.start(&QELReadUSB::Run, this);
}

bool QELReadUSB::stopThread(std::chrono::milliseconds timeout) {
  m_bStop = true;
  return m_thrBaseResponse.wait(timeout);
}

std::vector<QELReadUSB::Frame> QELReadUSB::takeFrames() {
  std::vector<Frame> frames;
  std::lock_guard<std::mutex> guard(*m_pQueueLock);
  frames.swap(m_frameQueue);
  return frames;
}

void QELReadUSB::dropFrames() {
  std::vector<Frame> dropped;
  std::lock_guard<std::mutex> guard(*m_pQueueLock);
  dropped.swap(m_frameQueue);
}

int QELReadUSB::Run(void* param) {
  auto* self = static_cast<QELReadUSB*>(param);
  log("\r\n ================ Inside Run() of a QELReadUSB thread.");
  if (self == nullptr || self->m_hDevice == nullptr) {
    log("\r\n ================ Device handle not set.  You must connect to the base.");
    return -1;
  }
  try {
    self->readLoop();
  } catch (const std::exception&) {
    log("\r\n ================ Exception occurred handling main loop of Run() method");
  } catch (...) {
    log("\r\n ================ Exception occurred handling main loop of Run() method");
  }
  log("\r\n ================ Exiting Run(). If bc of an error, look at earlier output statements (above).\r\n");
  return 0;
}

void QELReadUSB::readLoop() {
  const HidUartDevice device = m_hDevice;
  FailureBackoff backoff;
  auto buffer = std::make_unique<FrameBuffer>();
  std::vector<unsigned char> rest;
  // Header bytes in hand: a read that times out inside a header keeps what
  // came, and the next read asks only for the rest, so the bytes that follow
  // are never taken for a new header.
  uint32_t have = 0;
  while (!m_bStop) {
    // No yield before the read: the read blocks until bytes come, so the loop
    // never spins, and on a busy machine a yield costs this thread a whole
    // time slice of whatever else runs; at the line's full rate the bridge's
    // input queue then overflows and presses are lost.
    uint32_t got = 0;
    HidUartStatus status = HidUart_Read(device, buffer->data() + have, kHeaderSize - have, &got);
    if (status == HID_UART_READ_TIMED_OUT) {
      have += std::min(got, kHeaderSize - have);
      continue;
    }
    if (status != HID_UART_SUCCESS) {
      if (have + got < kHeaderSize) {
        log("\r\n ================ HidUart_Read() attempted to read 4 bytes and FAILED with error: " +
            hidUartStatusText(status) + ". Breaking from thread Run() loop.");
        flushReceive(device);
      } else {
        log(" ================ HidUart_Read() call failed BUT DID read 4 bytes. Error: " + hidUartStatusText(status));
      }
      have = 0;
      backoff.failed(m_bStop);
      continue;
    }
    backoff.succeeded();
    have += std::min(got, kHeaderSize - have);
    if (have < kHeaderSize) {
      log("  ================  HidUart_Read() returned HID_UART_SUCCESS, but instead of 4 it only read: " +
          std::to_string(have) + " bytes");
      continue;
    }
    have = 0;

    unsigned char* header = buffer->data();
    const unsigned char k = QELReceiverRF::descrambleByte(header[0], 0);
    const unsigned char stx = QELReceiverRF::descrambleByte(header[1], k);
    if (stx != kStx) {
      log(" ================  Invalid STX.  Flushing buffers.");
      flushReceive(device);
      continue;
    }
    const unsigned char directive = QELReceiverRF::descrambleByte(header[2], static_cast<unsigned char>(k + 1));
    if (!acceptedDirective(directive)) {
      log("\r\n ================ Invalid directive received: " + byteToDecString(directive));
      flushReceive(device);
      continue;
    }
    const unsigned char len = QELReceiverRF::descrambleByte(header[3], static_cast<unsigned char>(k + 2));
    const size_t frameSize = static_cast<size_t>(len) + 5;
    if (!growBufferKeepHeader(frameSize, buffer->address())) {
      flushReceive(device);  // the frame's remaining bytes must not pass for a header
      continue;
    }
    unsigned char* frame = buffer->data();
    frame[0] = stx;
    frame[1] = directive;
    frame[2] = len;

    const uint32_t restSize = static_cast<uint32_t>(len) + 2;
    rest.assign(restSize, 0);
    got = 0;
    status = HidUart_Read(device, rest.data(), restSize, &got);
    if (status != HID_UART_SUCCESS || got < restSize) {
      flushReceive(device);
      buffer = std::make_unique<FrameBuffer>();
      continue;
    }
    for (uint32_t i = 0; i < restSize; ++i) {
      frame[3 + i] = QELReceiverRF::descrambleByte(rest[i], static_cast<unsigned char>(k + 3 + i));
    }

    const uint16_t msgCrc = static_cast<uint16_t>(frame[len + 3] << 8 | frame[len + 4]);
    if (crc16Arc(frame + 1, static_cast<size_t>(len) + 2) != msgCrc) {
      log("\r\n ================ CRC error. CRC was NOT equal to msgCRC. Clearing data and breaking from loop.");
      buffer = std::make_unique<FrameBuffer>();
      continue;
    }
    Frame good = bytesToVector(frame, static_cast<int>(frameSize));
    {
      std::lock_guard<std::mutex> guard(*m_pQueueLock);
      m_frameQueue.push_back(std::move(good));
    }
    buffer = std::make_unique<FrameBuffer>();
  }
}
