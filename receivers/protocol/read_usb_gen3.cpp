#include "receivers/protocol/read_usb_gen3.h"

#include "platform/debug_output.h"
#include "receivers/protocol/failure_backoff.h"
#include "receivers/protocol/gen3_reports.h"

#include <hidapi.h>

#include <algorithm>
#include <exception>
#include <string>

namespace {

void log(const std::string& text) { platform::debugOutput(text); }

constexpr const char* kExitLine =
    "\r\n ================ Exiting QELReadUSBGen3::Run(). If bc of an error, examine output statements (above).\r\n";

}  // namespace

QELReadUSBGen3::QELReadUSBGen3() : m_pQueueLock(std::make_unique<std::mutex>()) {}

QELReadUSBGen3::~QELReadUSBGen3() {
  if (m_thrBaseResponse.valid()) {
    log("\r\n //////////////// calling CloseHandle() on m_thrBaseResponse. inside QELReadUSBGen3 destructor.");
    m_bStop = true;
    m_thrBaseResponse.close();
  } else {
    log("\r\n ////////////////   no m_thrBaseResponse so not calling CloseHandle(). inside QELReadUSBGen3 destructor.");
  }
}

bool QELReadUSBGen3::startThread() {
  if (m_thrBaseResponse.valid()) {
    if (!m_thrBaseResponse.exitCode()) return true;  // still running
    m_thrBaseResponse.close();
  }
  log("\r\n     Inside QELReadUSBGen3::startThread() -- invoking read thread with beginthreadex()");
  m_bStop = false;
  return m_thrBaseResponse.start(&QELReadUSBGen3::Run, this);
}

bool QELReadUSBGen3::stopThread(std::chrono::milliseconds timeout) {
  m_bStop = true;
  return m_thrBaseResponse.wait(timeout);
}

std::vector<QELReadUSBGen3::Frame> QELReadUSBGen3::takeFrames() {
  std::vector<Frame> frames;
  std::lock_guard<std::mutex> guard(*m_pQueueLock);
  frames.swap(m_frameQueue);
  return frames;
}

int QELReadUSBGen3::Run(void* param) {
  auto* self = static_cast<QELReadUSBGen3*>(param);
  log("\r\n ================ Inside threaded QELReadUSBGen3::Run().");
  if (self == nullptr || self->m_hDevice == nullptr) {
    log("\r\n ================ Device handle not set.  You must connect to the base.");
    return -1;
  }
  try {
    self->readLoop();
  } catch (...) {
    log("\r\n ================ Exception occurred handling main loop of Run() method");
  }
  log(kExitLine);
  return 0;
}

int QELReadUSBGen3::readReport(hid_device_* device, unsigned char* buffer) {
  // One read of up to m_readTimeoutMs, taken in slices so that a stop does
  // not wait out the whole time-out.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int slice = static_cast<int>(std::clamp<long long>(left, 0, kStopCheckMs));
    const int got = hid_read_timeout(device, buffer, gen3::kPacketSize, slice);
    if (got != 0) return got;
    if (m_bStop) return kStopped;
    if (left <= slice) return 0;
  }
}

void QELReadUSBGen3::readLoop() {
  hid_device* const device = m_hDevice;
  FailureBackoff backoff;
  unsigned char buffer[gen3::kPacketSize];
  int timeouts = 1;
  while (!m_bStop) {
    // No yield before the read: it blocks until a report comes, so the loop
    // never spins, and a yield on a busy machine costs this thread a time
    // slice while reports pile up in the device's input queue.
    const int got = readReport(device, buffer);
    if (got == kStopped) break;
    if (got == 0) {
      if (timeouts == kTimeoutsPerLog) {
        log("\r\n ================         read is timing out properly when no data found, continue \r\n");
        timeouts = 1;
      } else {
        ++timeouts;
      }
      continue;
    }
    if (got < 0) {
      log("\r\n ================ hid_read_timeout() attempted to read REPORT_LEN bytes and FAILED.");
      backoff.failed(m_bStop);
      continue;
    }
    backoff.succeeded();
    switch (gen3::checkInputReport(buffer, got)) {
      case gen3::InputVerdict::kWrongLength:
        log("  ================  hid_read_timeout() returned with unexpected number of bytes read. nNumBytesRead: " +
            std::to_string(got));
        continue;
      case gen3::InputVerdict::kWrongKind:
        log("\r\n ================ Byte 0 of return value from receiver was not 0x90 or 0x80.");
        continue;
      case gen3::InputVerdict::kBadCrc: {
        Frame report(buffer, buffer + gen3::kPacketSize);
        log("\r\n ======== CRC error. Calculated CRC (" + std::to_string(gen3::packetCrc(report)) +
            ") was NOT equal what was expected in the directive, nCRCMSB (" + std::to_string(gen3::storedCrc(report)) +
            ")");
        continue;
      }
      case gen3::InputVerdict::kGood:
        break;
    }
    Frame good(buffer, buffer + gen3::kPacketSize);
    std::lock_guard<std::mutex> guard(*m_pQueueLock);
    m_frameQueue.push_back(std::move(good));
  }
}
