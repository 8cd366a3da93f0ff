/*
 * Turns the infrared base's frames into votes, with traffic in one direction: no method writes to
 * the base, so start and stop change nothing and votes flow for as long as the link is up. connect
 * opens and configures the bridge, starts the poll timer and, on request, a read thread. Each
 * timer run takes the queued frames, decodes pad and key and calls the listener. The reader
 * pointer is shared between the request thread and the timer's thread under m_readThreadLock.
 * Teardown runs from timer to reader to bridge handle, since each uses the next.
 */
#include "receivers/drivers/receiver_qelir.h"

#include "platform/debug_output.h"
#include "receivers/driver_scan_reply.h"
#include "receivers/drivers/read_usb_qelir.h"
#include "receivers/protocol/byte_text.h"
#include "receivers/protocol/hid_uart_status.h"
#include "receivers/protocol/poll_timer.h"
#include "receivers/status_reply.h"

#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using platform::debugOutput;

// Beyond the bridge's read time-out, how long a stop waits for the read
// thread before it logs and waits on.
constexpr std::chrono::milliseconds kReadThreadStopMargin{2000};

std::string handleText(const void* handle) {
  std::ostringstream out;
  out << handle;
  return out.str();
}

// Stops at the first NUL or at the end of the buffer, so a text that fills the buffer without a
// terminator is not read past its end.
std::string bufferText(const char* buffer, size_t size) {
  size_t n = 0;
  while (n < size && buffer[n] != '\0') ++n;
  return std::string(buffer, n);
}

void pause1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Only the two creation texts are given; the deletion texts keep their default values.
const PollTimerTexts kPollTimerTexts = {"\r\nCreateTimerQueue failed.", "\r\n CreateTimerQueueTimer failed."};

}  // namespace

// The teardown belongs here, while the members still exist, because the timer holds a pointer to
// this object.
QELReceiverQELIR::~QELReceiverQELIR() {
  if (DisconnectBase()) {
    debugOutput("\r\n ............  disconnect() succeeded. inside QELReceiverQELIR destructor.");
  } else {
    debugOutput("\r\n ............  disconnect() failed.  inside QELReceiverQELIR destructor.");
  }
}

// ------------------------------------------------------------------ finding

Json::Value QELReceiverQELIR::scan() {
  debugOutput("\r\nSCANSCAN     inside QELReceiverQELIR::scan");
  // Only device 0 is tried. A successful open also means that the product string did not
  // contradict the expected one, so the found reply rests on more than the USB ids.
  HidUartDevice device = open(0);
  if (device == nullptr) {
    debugOutput("\r\n++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
    debugOutput("\r\n++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
    return buildStatusJSONVal("", "QEL IR open() failed.");
  }
  pause1ms();
  HidUart_Close(device);
  pause1ms();

  return buildFoundScanReply(std::to_string(0), "QEL IR");
}

HidUartDevice QELReceiverQELIR::open(int deviceNum) {
  debugOutput("\r\n   inside QELReceiverQELIR::open()");
  uint32_t count = 0;
  uint16_t product = kProductId;
  // The second product id is tried only when this search works and finds nothing; a search that
  // fails ends the open at once.
  HidUartStatus status = HidUart_GetNumDevices(&count, kVendorId, kProductId);
  if (status != HID_UART_SUCCESS) {
    debugOutput(
        "\r\n   (1st Attempt) HidUart_GetNumDevices() searched for plugged-in QEL IR devices and FAILED with error: " +
        hidUartStatusText(status));
    return nullptr;
  }
  if (count == 0) {
    debugOutput("\r\n   HidUart_GetNumDevices() did not fail, but found no devices searching for this PID: " +
                std::to_string(kProductId));
    // Remembers which id found the device, because HidUart_Open below has to be given the same
    // one.
    product = kSecondProductId;
    status = HidUart_GetNumDevices(&count, kVendorId, kSecondProductId);
    if (status != HID_UART_SUCCESS) {
      debugOutput(
          "\r\n   (2nd Attempt) HidUart_GetNumDevices() searched for plugged-in QEL IR devices and FAILED with "
          "error: " +
          hidUartStatusText(status));
      return nullptr;
    }
    if (count == 0) {
      debugOutput(
          "\r\n   (2nd Attempt) HidUart_GetNumDevices() searched successfully for plugged-in QEL IR devices but "
          "again found NO devices. Tried PID: " +
          std::to_string(kSecondProductId));
      return nullptr;
    }
  }
  debugOutput("\r\n   HidUart_GetNumDevices() succeeded and found " + std::to_string(count) + " devices");

  HidUartDevice device = nullptr;
  // deviceNum counts among the devices of the chosen product id. It is not compared with count
  // here; a number out of range is left for HidUart_Open to refuse.
  status = HidUart_Open(&device, static_cast<uint32_t>(deviceNum), kVendorId, product);
  if (status != HID_UART_SUCCESS) {
    debugOutput("\r\n ================ HidUart_Open() FAILED with error: " + hidUartStatusText(status) +
                ".  It attempted to open deviceNum param: " + std::to_string(deviceNum));
    return nullptr;
  }

  char productText[HID_UART_STRING_BUFFER_SIZE] = {};
  uint8_t length = 0;
  // The ids alone do not settle it: a device that reports another product string is closed again
  // and refused. When the string cannot be read at all, the device is accepted.
  if (HidUart_GetProductString(device, productText, &length) == HID_UART_SUCCESS) {
    std::string text = bufferText(productText, sizeof productText);
    if (text != kProductString) {
      debugOutput("\r\n   HidUart_GetProductString() did not return the expected string.  It returned : " + text);
      pause1ms();
      HidUart_Close(device);
      pause1ms();
      return nullptr;
    }
  }
  debugOutput("\r\n    QELReceiverQELIR::HidUart_Open() was successful. dwDevice id returned (a pointer): " +
              handleText(device));
  return device;
}

// ------------------------------------------------------- setting up the link

bool QELReceiverQELIR::connect(std::string id, bool bBeginReadThread) {
  // A text without a leading decimal number selects device 0.
  int deviceNum = 0;
  std::istringstream in(id);
  // "3" and "3abc" both give 3. The reset to 0 also covers a number too large for int, where the
  // stream would leave the largest int.
  if (!(in >> deviceNum)) deviceNum = 0;
  return connect(deviceNum, bBeginReadThread);
}

bool QELReceiverQELIR::connect(int deviceNum, bool bBeginReadThread) {
  debugOutput("\r\n     inside QELReceiverQELIR::connect(int, bool)\r\n");
  HidUartDevice device = open(deviceNum);
  if (device == nullptr) {
    debugOutput("\r\n    QEL IR open() failed. device num attempted: " + std::to_string(deviceNum));
    return false;
  }
  // Until both set-up calls have succeeded the new handle is held by nothing else, so each failure
  // closes it here and an earlier connection stays untouched.
  HidUartStatus status = HidUart_SetUartConfig(device, kBaudRate, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY,
                                               HID_UART_LONG_STOP_BIT, HID_UART_NO_FLOW_CONTROL);
  if (status != HID_UART_SUCCESS) {
    debugOutput("\r\nHidUart_SetUartConfig() failed (error: " + hidUartStatusText(status));
    HidUart_Close(device);
    return false;
  }
  // The same read time-out goes to the reader further down and sets the limit in stopReadThread,
  // so the three have to stay in step.
  status = HidUart_SetTimeouts(device, m_linkReadTimeoutMs, kLinkTimeoutMs);
  if (status != HID_UART_SUCCESS) {
    debugOutput("\r\n HidUart_SetTimeouts() failed: " + hidUartStatusText(status) + " )");
    HidUart_Close(device);
    return false;
  }

  HidUartDevice previous = m_hDevice;
  m_hDevice = device;
  // On a second connect this returns false and the existing timer carries on. Its runs do nothing
  // while there is no reader.
  createTimer();

  // Connected before: the old reader stops, then the old handle is closed,
  // which nothing else would ever close.
  QELReadUSB_QELIR* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_readThreadLock);
    std::swap(old, m_pReadThread);
  }
  if (old != nullptr) {
    old->m_bStop = true;
    pause1ms();
    // Must finish before the old handle is closed below, since it cancels reads on that handle and
    // the old thread may still be using it.
    stopReadThread(old);
  }
  if (previous != nullptr && previous != device) HidUart_Close(previous);

  // Without a reader the link is open but no votes arrive: each timer run finds a null pointer and
  // returns.
  if (bBeginReadThread) {
    debugOutput("\r\n   QELReceiverQELIR -- bBeginReadThread was true, cranking up Read thread.");
    auto* reader = new QELReadUSB_QELIR();
    reader->m_hDevice = m_hDevice;
    reader->m_linkReadTimeoutMs = m_linkReadTimeoutMs;
    reader->startThread();
    // Published after the thread has started. A timer run in between finds null, and frames read
    // by then wait in the reader's queue for the next run.
    std::lock_guard<std::mutex> guard(m_readThreadLock);
    m_pReadThread = reader;
  }
  debugOutput("\r\n     ***********    Exiting connect() normally.  QELIR polling should be enabled..");
  return true;
}

// One timer serves all connections of the object. False can mean that it exists already as well as
// that creating it failed, so it is not by itself an error.
bool QELReceiverQELIR::createTimer() {
  if (m_hTimerQueue != nullptr) return false;
  return startPollTimer(m_hTimerQueue, m_hTimer, &QELReceiverQELIR::TimerRoutine, this, kTimerDueMs, kTimerPeriodMs,
                        kPollTimerTexts);
}

void QELReceiverQELIR::stopReadThread(QELReadUSB_QELIR* reader) {
  // Its bridge handle is not read again: the read in progress returns now
  // rather than at the end of its 5 s time-out.
  reader->m_bStop = true;
  // Without the cancel, a thread waiting in a read would notice the stop only when that read timed
  // out. With a 5000 ms time-out the wait below is limited to 7000 ms before it is logged.
  if (reader->m_hDevice != nullptr) HidUart_CancelReads(reader->m_hDevice);
  if (!reader->stopThread(std::chrono::milliseconds(m_linkReadTimeoutMs) + kReadThreadStopMargin)) {
    debugOutput("\r\n     the read thread has not ended yet; waiting for its read to return.");
  }
  delete reader;  // waits for the thread if it still runs
}

bool QELReceiverQELIR::DisconnectBase() {
  // Must not run under m_readThreadLock, which a timer run needs in order to finish.
  deletePollTimerQueue(m_hTimerQueue, m_hTimer, kPollTimerTexts);  // waits for a run that has begun
  QELReadUSB_QELIR* reader = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_readThreadLock);
    std::swap(reader, m_pReadThread);
  }
  if (reader != nullptr) {
    reader->m_bStop = true;
    stopReadThread(reader);
  }
  debugOutput("\r\n              calling HidUart_Close() from within QELReceiverQELIR::DisconnectBase()");
  HidUartDevice device = m_hDevice;
  // Cleared before the close, so that a failed close does not leave an old handle behind. The
  // result of this method reflects the close alone; timer and reader are already gone by then.
  m_hDevice = nullptr;
  HidUartStatus status = HidUart_Close(device);
  if (status != HID_UART_SUCCESS) {
    debugOutput("\r\n     ++++++++++     Received error code: " + std::to_string(status) +
                " attempting to close receiver in DisconnectBase(): " + handleText(device));
    return false;
  }
  debugOutput("\r\n     ++++++++++     HidUart_Close() apparently succeeded");
  return true;
}

void QELReceiverQELIR::assignCallback(ListenerFunction listener, void* user) {
  debugOutput("\r\n inside QELReceiverQELIR::assignCallback()");
  m_listener = listener;
  m_pUser = user;
}

// ------------------------------------------------------------------- voting

Json::Value QELReceiverQELIR::start() { return buildStatusJSONVal("1", "QEL IR Start succeeded"); }

void QELReceiverQELIR::stop() { debugOutput("\r\ninside QELReceiverQELIR::stop()"); }

void QELReceiverQELIR::TimerRoutine(void* receiver, bool /*fired*/) {
  auto* self = static_cast<QELReceiverQELIR*>(receiver);
  if (self == nullptr) {
    debugOutput("\r\n          TimerRoutine lpParam is NULL. Returning");
    return;
  }
  std::vector<QELReadUSB_QELIR::Frame> frames;
  {
    // Held just while the frames are taken. The listener runs after the release, so it cannot
    // delay a connect that is replacing the reader.
    std::lock_guard<std::mutex> guard(self->m_readThreadLock);
    if (self->m_pReadThread == nullptr) return;
    frames = self->m_pReadThread->takeFrames();
  }
  for (const auto& frame : frames) {
    // The highest index used below is 5, so a frame needs all 6 bytes; shorter ones are skipped
    // and the rest still count.
    if (frame.size() < QELReadUSB_QELIR::kFrameSize) continue;
    // decodePadId returns a plain char, which may be negative; the cast brings ids of 128 and more
    // back to their real value before they become text.
    const auto pad = static_cast<unsigned char>(decodePadId(static_cast<char>(frame[2]), static_cast<char>(frame[3])));
    Json::Value vote = makeVoteJson(std::to_string(pad), frame[5]);
    if (self->m_listener != nullptr) self->m_listener(vote, self->m_pUser);
  }
}

// Joins two 4-bit halves, each sent as '0' plus its value. '0','7' gives 0x37 - 0x30 = 7. '1','5'
// gives 0x310 + 5 = 0x315, cut to 0x15 = 21. Values above 9 use the characters after '9': '<','8'
// gives 0x3C8, cut to 0xC8 = 200.
char QELReceiverQELIR::decodePadId(char ch1, char ch2) {
  const auto c1 = static_cast<unsigned char>(ch1);
  const auto c2 = static_cast<unsigned char>(ch2);
  debugOutput("\r\n       ch1: " + std::to_string(c1) + ",  ch2: " + std::to_string(c2));
  unsigned char result;
  if (c1 == '0') {
    result = static_cast<unsigned char>(c2 - 0x30);
  } else {
    result = static_cast<unsigned char>((c1 << 4) + (c2 & 0x0F));
    debugOutput("\r\n you have 2 characters for the pad id");
  }
  // Logged as a signed value, so pad 200 appears as -56 here.
  debugOutput("\r\n       chRet: " + std::to_string(static_cast<int>(static_cast<signed char>(result))));
  return static_cast<char>(result);
}

// The result is an array holding one vote object. An empty pad id gives a null value instead;
// TimerRoutine does not cause that, as its id comes from std::to_string.
Json::Value QELReceiverQELIR::makeVoteJson(std::string padId, unsigned char keyCode) {
  if (padId.empty()) return Json::Value();
  Json::Value vote(Json::objectValue);
  vote["padid"] = std::move(padId);
  vote["keyid"] = keyCodeToAnswer(keyCode);
  Json::Value data(Json::arrayValue);
  data.append(vote);
  return data;
}

// ------------------------------------------------------------- refusals

Json::Value QELReceiverQELIR::getKeypressCounts() {
  // This and the next three queries answer at once with status "0" and touch neither the device
  // nor a lock, so they also work while nothing is connected.
  return buildStatusJSONVal("0", "Keypress counts not available for this type of receiver (QEL IR).");
}

Json::Value QELReceiverQELIR::getSerialNumberList() {
  return buildStatusJSONVal("0", "Serial number list not available for this type of receiver (QEL IR).");
}

Json::Value QELReceiverQELIR::getFactorySerialNumberList() {
  return buildStatusJSONVal("0", "Factory serial number list not available for this type of receiver (QEL IR).");
}

Json::Value QELReceiverQELIR::getSettings() {
  return buildStatusJSONVal("0", "Settings not available for this type of receiver (QEL IR).");
}

// Asked on the request thread, the only one that replaces the read thread.
bool QELReceiverQELIR::isDeviceGone() { return m_pReadThread != nullptr && m_pReadThread->deviceGone(); }
