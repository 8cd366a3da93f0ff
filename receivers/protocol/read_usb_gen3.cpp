#include "receivers/protocol/read_usb_gen3.h"

#include "platform/debug_output.h"
#include "receivers/drivers/receiver_gen3.h"
#include "receivers/protocol/gen3_reports.h"

#include <hidapi.h>

#include <algorithm>
#include <exception>
#include <string>

namespace {

void log(const std::string& text) { platform::debugOutput(text); }

constexpr const char* kExitLine =
    "\r\n ================ Exiting QELReadUSBGen3::Run(). If bc of an error, examine output statements (above).\r\n";

const ReadThreadTexts kTexts = {
    "\r\n ================ Inside threaded QELReadUSBGen3::Run().",
    kExitLine,
    "\r\n     Inside QELReadUSBGen3::startThread() -- invoking read thread with beginthreadex()",
    "\r\n //////////////// calling CloseHandle() on m_thrBaseResponse. inside QELReadUSBGen3 destructor.",
    "\r\n ////////////////   no m_thrBaseResponse so not calling CloseHandle(). inside QELReadUSBGen3 destructor.",
};

}  // namespace

QELReadUSBGen3::QELReadUSBGen3() : QELReadThread(kTexts) {}

QELReadUSBGen3::~QELReadUSBGen3() { endThread(); }

bool QELReadUSBGen3::deviceAnswers() {
  // hidapi has no question a Gen3 receiver must answer; an unplugged one
  // leaves the device list.
  hid_device_info* list = hid_enumerate(QELReceiverRFGen3::kVendorId, QELReceiverRFGen3::kProductId);
  const bool listed = list != nullptr;
  hid_free_enumeration(list);
  return listed;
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
      if (readFailed()) return;
      continue;
    }
    readSucceeded();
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
    queueFrame(Frame(buffer, buffer + gen3::kPacketSize));
  }
}
