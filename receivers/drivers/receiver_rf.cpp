/*
 * Talks to an RF keypad base through a HID-to-UART bridge: requests go out as scrambled packets,
 * and what the base sends arrives as frames that a read thread queues. The poll timer takes the
 * queued frames; handleFrame records replies and sets m_DataReceived, or turns a keypad press into
 * a vote or a count. A request therefore needs both reader and timer: sendToBase writes, then
 * watches m_DataReceived until the timer's thread stores the awaited state. Hence connect starts
 * reader and timer before it enables polling, and DisconnectBase sends its last packet before it
 * takes them down.
 */
#include "receivers/drivers/receiver_rf.h"

#include "platform/debug_output.h"
#include "receivers/driver_scan_reply.h"
#include "receivers/protocol/byte_text.h"
#include "receivers/protocol/directives.h"
#include "receivers/protocol/hid_uart_status.h"
#include "receivers/protocol/poll_timer.h"
#include "receivers/protocol/read_usb.h"
#include "receivers/status_reply.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using platform::debugOutput;
using Clock = std::chrono::steady_clock;

// Second byte of a received frame, on which handleFrame switches. The two press kinds are also
// what sendToBase leaves in the queue when it throws old replies away.
constexpr unsigned char kAcknowledgeReply = 0x80;
constexpr unsigned char kBasePropertiesReply = 0x81;
constexpr unsigned char kKeypadPress = 0x90;
constexpr unsigned char kTrainingPress = 0x91;
constexpr unsigned char kKeypadSerialListReply = 0x93;
constexpr unsigned char kKeypadSerialListReply2 = 0x94;
constexpr unsigned char kBaseErrorReply = 0xFF;

// The shortest frame each reply kind needs for the bytes it is read at.
constexpr size_t kBasePropertiesFrame = 12;
// DeserializeKeypress reads up to f[15], so 16 bytes are the least it can work with.
constexpr size_t kKeypressFrame = 16;
constexpr size_t kBaseErrorFrame = 6;

// Beyond the bridge's read time-out, how long a stop waits for the read
// thread before it logs and waits on.
constexpr std::chrono::milliseconds kReadThreadStopMargin{2000};

std::string handleText(const void* handle) {
  std::ostringstream out;
  out << handle;
  return out.str();
}

// Text up to the first zero byte of a fixed buffer.
std::string bufferText(const char* buffer, size_t size) {
  // The size test comes first, so a buffer without a zero byte is taken whole and never read past
  // its end.
  size_t n = 0;
  while (n < size && buffer[n] != '\0') ++n;
  return std::string(buffer, n);
}

void pause1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The size is tested before frame[1] is read, so an empty or one-byte frame counts as no keypress.
bool isKeypress(const QELReceiverRF::Frame& frame) {
  return frame.size() >= 2 && (frame[1] == kKeypadPress || frame[1] == kTrainingPress);
}

// Key of m_keypressMap, most significant byte first: MSB 0x01, middle 0x02 and LSB 0x03 give
// 0x010203.
uint32_t serialOf(const QELReceiverRF::Keypress& press) {
  return uint32_t{press.serialMSB} << 16 | uint32_t{press.serialMidSB} << 8 | press.serialLSB;
}

std::string twoHexDigits(unsigned char byte) {
  // Two digits and the terminating zero. The leading zero is kept, so 0x0a becomes "0a" and a
  // serial built from three bytes is always six characters long.
  char text[3];
  std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(byte));
  return text;
}

const PollTimerTexts kPollTimerTexts = {"CreateTimerQueue failed.", "CreateTimerQueueTimer failed."};

}  // namespace

QELReceiverRF::QELReceiverRF() = default;

// DisconnectBase also returns false when no bridge is open, so the "failed" line is normal for a
// receiver that never connected or was disconnected before.
QELReceiverRF::~QELReceiverRF() {
  debugOutput("\r\ninside QELReceiverRF::disconnect()");
  if (DisconnectBase()) {
    debugOutput("\r\n ............  disconnect() succeeded. inside QELReceiverRF destructor.");
  } else {
    debugOutput("\r\n ............  disconnect() failed.  inside QELReceiverRF destructor.");
  }
}

// ------------------------------------------------------------------ finding

Json::Value QELReceiverRF::scan() {
  debugOutput("\r\nSCANSCAN             inside QELReceiverRF::scan(). Calling open() sending nDevNum of 0");
  // Opening is the whole test: nothing is configured or sent, so a bridge that passes the checks
  // in open counts as found.
  HidUartDevice device = open(0);
  if (device == nullptr) return buildStatusJSONVal("0", "QEL RF open() failed.");
  pause1ms();
  HidUart_Close(device);
  pause1ms();

  // The reported number is the device just opened, in the decimal text form that connect parses.
  return buildFoundScanReply(std::to_string(0), "QEL RF");
}

// Looks for a bridge under the first product id and tries the second only when the first search
// succeeds with a count of 0; a failed search ends the attempt. The caller owns the returned
// handle and has to close it.
HidUartDevice QELReceiverRF::open(int deviceNum) {
  uint32_t count = 0;
  uint16_t product = kProductId;
  HidUartStatus status = HidUart_GetNumDevices(&count, kVendorId, kProductId);
  if (status != HID_UART_SUCCESS) {
    debugOutput(
        "\r\n ================ (1st Attempt) HidUart_GetNumDevices() searched for plugged-in RF devices and FAILED "
        "with error: " +
        hidUartStatusText(status));
    return nullptr;
  }
  if (count == 0) {
    debugOutput("\r\n No devices found with first attempt of GetNumDevices(). Tried this PID: " +
                std::to_string(kProductId));
    // HidUart_Open below must be given the product id under which a bridge was counted, so the
    // choice is remembered here.
    product = kSecondProductId;
    status = HidUart_GetNumDevices(&count, kVendorId, kSecondProductId);
    if (status != HID_UART_SUCCESS) {
      debugOutput(
          "\r\n ================ (2nd Attempt) HidUart_GetNumDevices() searched for plugged-in RF devices and FAILED "
          "with error: " +
          hidUartStatusText(status));
      return nullptr;
    }
    if (count == 0) {
      debugOutput("\r\n ----- Once again, GetNumDevices() did not fail, but found NO devices. Tried PID: " +
                  std::to_string(kSecondProductId));
      return nullptr;
    }
    debugOutput("\r\n ----- HidUart_GetNumDevices() returned HID_UART_SUCCESS this time trying with PID: " +
                std::to_string(kSecondProductId));
  }

  HidUartDevice device = nullptr;
  // deviceNum is not compared with count; a number beyond the bridges present is left to
  // HidUart_Open to report.
  status = HidUart_Open(&device, static_cast<uint32_t>(deviceNum), kVendorId, product);
  if (status != HID_UART_SUCCESS) {
    debugOutput("\r\n ================ HidUart_Open() FAILED with error: " + hidUartStatusText(status) +
                ".  It attempted to open deviceNum param: " + std::to_string(deviceNum));
    return nullptr;
  }

  // Filled with zeros so that bufferText finds an end behind whatever the call writes; the
  // reported length is not used.
  char manufacturer[HID_UART_STRING_BUFFER_SIZE] = {};
  uint8_t length = 0;
  // Only a text that was read and differs from kManufacturer turns the device away. When the
  // string cannot be read the bridge is kept.
  if (HidUart_GetManufacturingString(device, manufacturer, &length) == HID_UART_SUCCESS) {
    std::string text = bufferText(manufacturer, sizeof manufacturer);
    if (text != kManufacturer) {
      debugOutput("\r\n   GetManufacturingString() not a Tolvaring string.  It was : " + text +
                  ", so calling HidUart_Close(device)");
      // The bridge is already open here, and the null returned below gives the caller nothing to
      // close, so it has to be closed first.
      pause1ms();
      HidUart_Close(device);
      pause1ms();
      return nullptr;
    }
  }
  debugOutput("\r\n    QELReceiverRF::HidUart_Open() was successful. dwDevice id returned (a pointer): " +
              handleText(device));
  return device;
}

// ------------------------------------------------------- setting up the link

bool QELReceiverRF::connect(std::string id, bool bBeginReadThread) {
  // A receiver text without a leading decimal number selects device 0, as a
  // stream extraction reads it.
  int deviceNum = 0;
  {
    std::istringstream in(id);
    // A number too large for an int fails the extraction but still leaves the largest int behind,
    // so 0 is assigned again. "2" and "2 x" select device 2; "x2" and "99999999999" select device
    // 0.
    if (!(in >> deviceNum)) deviceNum = 0;
  }
  // The new bridge is opened and configured before any member changes, so a failure up to the
  // configured check leaves an existing connection running.
  HidUartDevice device = open(deviceNum);
  if (device == nullptr) {
    debugOutput("\r\n   failed attempting to open deviceNum: " + std::to_string(deviceNum));
    return false;
  }

  // Set only once line settings, time-outs and serial string have all succeeded; the other
  // outcomes meet at the single close below.
  bool configured = false;
  char serial[256] = {};
  HidUartStatus status = HidUart_SetUartConfig(device, kBaudRate, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY,
                                               HID_UART_LONG_STOP_BIT, HID_UART_RTS_CTS_FLOW_CONTROL);
  if (status != HID_UART_SUCCESS) {
    debugOutput("\r\nHidUart_SetUartConfig() failed.  Rrror: " + hidUartStatusText(status));
  } else if ((status = HidUart_SetTimeouts(device, m_linkReadTimeoutMs, kLinkTimeoutMs)) != HID_UART_SUCCESS) {
    debugOutput("Failed to set timeouts (error: " + hidUartStatusText(status) + " )");
  } else {
    uint8_t length = 0;
    status = HidUart_GetSerialString(device, serial, &length);
    if (status != HID_UART_SUCCESS) {
      debugOutput("\r\n      device: " + handleText(device));
    } else {
      configured = true;
    }
  }
  if (!configured) {
    // The handle is still only in the local variable, so closing it is all the cleanup needed.
    HidUart_Close(device);
    return false;
  }

  // Connected before: the old poll timer goes first, so that no run of it
  // meets the read thread being replaced, and the old bridge handle is
  // closed once its reader has stopped.
  deleteTimer();
  // The old reader keeps its own m_hDevice, which stopReadThread uses for the cancel, so the
  // member can take the new handle before that reader has stopped.
  HidUartDevice previous = m_hDevice;
  m_hDevice = device;
  m_strDeviceSerial = bufferText(serial, sizeof serial);
  // If the new handle has the same value as the old one, a cancel would be aimed at the bridge
  // just opened. It is skipped then, and the reader ends when its read returns by itself.
  stopReadThread(previous != device);
  // An equal handle is the one now in use and must stay open; on a first connect there is none to
  // close.
  if (previous != nullptr && previous != device) HidUart_Close(previous);

  if (bBeginReadThread) {
    m_pReadThread = new QELReadUSB();
    // Set before startThread, so that the new thread never runs without its bridge handle. The
    // reader object belongs to this receiver until stopReadThread deletes it.
    m_pReadThread->m_hDevice = m_hDevice;
    m_pReadThread->startThread();
    debugOutput("\r\n     bBeginReadThread is true -- cranking up Read thread.");
  }
  // Has to come before enablePolling: the base's acknowledge only takes effect when a timer tick
  // passes it to handleFrame.
  startTimer();
  // Without a read thread sendToBase refuses at once and this fails too. A failure leaves bridge,
  // reader and timer in place; DisconnectBase takes them down.
  if (!enablePolling()) {
    debugOutput("\r\n     enablePolling() failed.");
    return false;
  }
  debugOutput("\r\n     ***********    Exiting connect() normally. PELM RF Polling should be enabled..");
  return true;
}

bool QELReceiverRF::startTimer() {
  // The timer is given this object's address, so it must be gone before the object is destroyed;
  // the destructor sees to that through DisconnectBase.
  return startPollTimer(m_hTimerQueue, m_hTimer, &QELReceiverRF::TimerRoutine, this, kTimerDueMs, kTimerPeriodMs,
                        kPollTimerTexts);
}

void QELReceiverRF::deleteTimer() { deletePollTimer(m_hTimerQueue, m_hTimer, kPollTimerTexts); }

// The poll timer has to be deleted before this is called, as TimerRoutine uses m_pReadThread
// without a lock. Both callers keep that order.
void QELReceiverRF::stopReadThread(bool cancelReads) {
  if (m_pReadThread == nullptr) return;
  // The read in progress returns now rather than at the end of its 5 s time-out.
  m_pReadThread->m_bStop = true;
  // The stop flag is set before the cancel, so a read that returns early finds the stop already
  // requested.
  if (cancelReads && m_pReadThread->m_hDevice != nullptr) HidUart_CancelReads(m_pReadThread->m_hDevice);
  // With a read time-out of 5000 ms the wait lasts at most 7000 ms. Running out of it only writes
  // a log line, since the delete below waits for as long as the thread needs.
  if (!m_pReadThread->stopThread(std::chrono::milliseconds(m_linkReadTimeoutMs) + kReadThreadStopMargin)) {
    debugOutput("\r\n     the read thread has not ended yet; waiting for its read to return.");
  }
  delete m_pReadThread;  // waits for the thread if it still runs
  // Null is how sendToBase, TimerRoutine and isDeviceGone know that there is no reader.
  m_pReadThread = nullptr;
}

bool QELReceiverRF::DisconnectBase() {
  // Must go first, while reader and timer can still bring in the acknowledge. If the base stays
  // silent this takes up to kResponseLimitMs; without a reader it returns immediately.
  sendToBase(kAcknowledge, CDir4().GetBytes());  // its result does not matter
  // The timer goes before the reader, whose queue it uses, and the reader before the bridge it
  // reads from.
  deletePollTimerQueue(m_hTimerQueue, m_hTimer, kPollTimerTexts);
  stopReadThread();
  if (m_hDevice == nullptr) return false;
  debugOutput("\r\n              calling HidUart_Close() from within QELReceiverRF::DisconnectBase()");
  HidUartDevice device = m_hDevice;
  // Cleared before the close, so the handle is given up even if closing fails; a second call finds
  // null and returns false.
  m_hDevice = nullptr;
  HidUartStatus status = HidUart_Close(device);
  if (status == HID_UART_SUCCESS) {
    debugOutput("\r\n     ++++++++++     HidUart_Close() apparently succeeded");
    return true;
  }
  debugOutput("\r\n     ++++++++++     Received error code: " + std::to_string(status) +
              " attempting to close receiver in DisconnectBase(): " + handleText(device));
  return false;
}

bool QELReceiverRF::disconnect() {
  debugOutput("\r\ninside QELReceiverRF::disconnect()");
  return DisconnectBase();
}

void QELReceiverRF::assignCallback(ListenerFunction listener, void* user) {
  // A null listener is allowed and means that votes are dropped. The user pointer is handed back
  // unchanged with each vote.
  m_listener = listener;
  m_pUser = user;
}

// ------------------------------------------------------------- one exchange

bool QELReceiverRF::sendToBase(int awaited, std::vector<unsigned char> packet) {
  // Replies reach the queue only through the reader, so without one nothing is written.
  if (m_pReadThread == nullptr) {
    debugOutput("\r\n     cannot execute sendToBase(): m_pReadThread is NULL");
    return false;
  }
  {
    // Replies still queued belong to earlier packets and must not answer
    // this one. Keypad presses stay for the poll timer: they are votes.
    std::vector<Frame> stale;
    // The vector of stale frames is declared before this guard and so destroyed after it: the
    // dropped frames are freed with the queue unlocked.
    std::lock_guard<std::mutex> guard(*m_pReadThread->m_pQueueLock);
    std::vector<Frame>& queue = m_pReadThread->m_frameQueue;
    std::vector<Frame> kept;
    // Presses keep their order: acknowledge, press A, error, press B leaves press A, press B.
    for (Frame& frame : queue) (isKeypress(frame) ? kept : stale).push_back(std::move(frame));
    queue.swap(kept);
  }
  if (!WriteTheData(std::move(packet))) {
    debugOutput("\r\n     WriteTheData() failed. Returning false.");
    return false;
  }
  return WaitForResponse(awaited);
}

bool QELReceiverRF::WriteTheData(std::vector<unsigned char> packet) {
  std::vector<unsigned char> wire = scramblePacket(std::move(packet));
  // The limit applies to the scrambled form, and a length of exactly kMaxWireBytes is already
  // refused.
  if (wire.size() >= kMaxWireBytes) {
    debugOutput("Buffer too small.  Too many bytes in send request -- QELReceiverRF::WriteTheData()");
    return false;
  }
  // Stored before the write. Afterwards it could overwrite the state set by a quick reply, and
  // without it the state left by an earlier exchange could pass for the answer to this one.
  m_DataReceived.store(kWriting, std::memory_order_release);
  uint32_t written = 0;
  HidUartStatus status = HidUart_Write(m_hDevice, wire.data(), static_cast<uint32_t>(wire.size()), &written);
  if (status == HID_UART_SUCCESS) return true;
  if (status == HID_UART_INVALID_DEVICE_OBJECT) {
    debugOutput("HidUart_Write() says it was supplied with an invalid device object");
  } else {
    debugOutput("error executing HidUart_Write(). return value: " + std::to_string(status));
  }
  return false;
}

bool QELReceiverRF::WaitForResponse(int awaited) {
  // With kNothing a successful write is the whole result.
  if (awaited == kNothing) {
    debugOutput("exiting bc responseWait method param indicated not to wait for response");
    return true;
  }
  // A steady clock, so changing the system time neither shortens nor prolongs the wait.
  const Clock::time_point began = Clock::now();
  for (;;) {
    // Pairs with the release stores in handleFrame: whoever sees a state here also sees the reply
    // data recorded before it.
    const int state = m_DataReceived.load(std::memory_order_acquire);
    if (state == awaited) return true;
    // A base error ends the wait whatever reply was awaited. Any other state that is not the
    // awaited one is ignored and the wait goes on.
    if (state == kError) {
      debugOutput("\r\n ****************");
      debugOutput("Base Error received: " + baseErrorText(baseError().errorCode));
      debugOutput("****************");
      return false;
    }
    // The state is read before the time is checked, so a reply that has arrived by the last round
    // still counts.
    if (Clock::now() - began >= std::chrono::milliseconds(kResponseLimitMs)) {
      debugOutput(
          "\r\n[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[ WaitForResponse() -- Timeout forced exit of while loop waiting on base "
          "to respond.");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kResponseCheckMs));
  }
}

bool QELReceiverRF::enablePolling() {
  debugOutput("\r\n    Inside QELReceiverRF::enablePolling().");
  CDir6 dir;
  dir.m_bEnablePolling = true;
  return sendToBase(kAcknowledge, dir.GetBytes());
}

// ------------------------------------------------------------ voting modes

Json::Value QELReceiverRF::start() {
  debugOutput("\r\ninside QELReceiverRF::start()");
  // The modes change only after the base has acknowledged; on failure they stay as they were.
  if (!enablePolling()) return buildStatusJSONVal("0", "Failed to enable polling for RF receiver.");
  // stop leaves m_bTraining as it is, so it is cleared before votes are accepted. In the other
  // order a 0x91 press handled between the two stores could still pass as a training press.
  m_bTraining.store(false);
  m_bAcceptingVotes.store(true);
  return buildStatusJSONVal("1", "PELM Start succeeded");
}

void QELReceiverRF::stop() {
  debugOutput("\r\ninside QELReceiverRF::stop() -- clearing out keypress hash table");
  // From here on handleFrame counts 0x90 presses instead of passing them on, and drops 0x91
  // presses. Nothing is sent to the base.
  m_bAcceptingVotes.store(false);
  std::lock_guard<std::mutex> guard(m_keypressLock);
  m_keypressMap.clear();
}

bool QELReceiverRF::startTrainingMode() {
  CDir6 dir;
  dir.m_bEnablePolling = true;
  dir.m_bAcceptAllVotes = true;
  if (sendToBase(kAcknowledge, dir.GetBytes())) {
    m_bTraining.store(true);
    m_bAcceptingVotes.store(true);
    return true;
  }
  // Unlike start, a failure here switches voting off as well, even if it was on before.
  m_bTraining.store(false);
  m_bAcceptingVotes.store(false);
  return false;
}

// --------------------------------------------------------------- poll timer

void QELReceiverRF::TimerRoutine(void* receiver, bool /*fired*/) {
  auto* self = static_cast<QELReceiverRF*>(receiver);
  // The timer also runs when connect was told not to start a reader; its ticks then do nothing.
  if (self == nullptr || self->m_pReadThread == nullptr) return;
  // Nothing may leave the routine: on the timer's thread an exception (from
  // the listener, say, out of memory while it builds a vote) ends the process.
  // A failed frame is dropped and the others of the tick are still handled.
  try {
    std::vector<Frame> frames = self->m_pReadThread->takeFrames();
    for (const Frame& frame : frames) {
      try {
        self->handleFrame(frame);
      } catch (const std::exception& e) {
        logCaught("TimerRoutine: handling a frame failed, the frame is dropped: ", e.what());
      } catch (...) {
        logCaught("TimerRoutine: handling a frame failed, the frame is dropped: ", "unknown exception");
      }
    }
  } catch (const std::exception& e) {
    logCaught("TimerRoutine failed; the next tick runs as usual: ", e.what());
  } catch (...) {
    logCaught("TimerRoutine failed; the next tick runs as usual: ", "unknown exception");
  }
}

// Called from the catch blocks of TimerRoutine. Joining the text can itself run out of memory, and
// an exception leaving a noexcept function would end the process.
void QELReceiverRF::logCaught(const char* what, const char* why) noexcept {
  try {
    debugOutput(std::string(what) + why);
  } catch (...) {
    // Not even the line could be built: nothing more to do.
  }
}

void QELReceiverRF::handleFrame(const Frame& frame) {
  if (frame.size() < 2) return;
  const unsigned char directive = frame[1];
  // Logs and returns true when the frame has fewer bytes than its directive needs. The cases leave
  // before they touch m_DataReceived, so a truncated reply does not answer a waiting request.
  auto tooShort = [&](size_t needed) {
    if (frame.size() >= needed) return false;
    debugOutput("          TimerRoutine dropped a frame too short for its directive: " + byteToDecString(directive) +
                ", " + std::to_string(frame.size()) + " bytes");
    return true;
  };
  switch (directive) {
    case kAcknowledgeReply:
      m_DataReceived.store(kAcknowledge, std::memory_order_release);
      debugOutput(
          "\r\n          TimerRoutine detected an Acknowledge from the receiver -- setting m_DataReceived to "
          "Acknowledge");
      return;
    case kBasePropertiesReply:
      if (tooShort(kBasePropertiesFrame)) return;
      {
        // The record is written, and the lock released, before the state is stored, so a request
        // woken by kBaseProperties finds this reply and not the previous one.
        std::lock_guard<std::mutex> guard(m_replyLock);
        m_baseProperties = DeserializeBaseProperties(frame);
      }
      m_DataReceived.store(kBaseProperties, std::memory_order_release);
      debugOutput(
          "\r\n          TimerRoutine detected BaseProperties from the receiver -- setting m_DataReceived to "
          "BaseProperties");
      return;
    case kKeypadPress:
      if (tooShort(kKeypressFrame)) return;
      // While votes are accepted a press goes to the listener and is not counted; otherwise it
      // only raises its keypad's count.
      if (m_bAcceptingVotes.load()) {
        handVoteToListener(frame, true);
      } else {
        incrementKeypressCount(DeserializeKeypress(frame));
      }
      return;
    case kTrainingPress:
      if (tooShort(kKeypressFrame)) return;
      if (!m_bAcceptingVotes.load()) return;
      if (!m_bTraining.load()) {
        debugOutput("\r\n         0x91 keypress, but NOT IN TRAINING MODE so ignoring it");
        return;
      }
      // The same press sent again carries the same sequence number and is handed on only once.
      if (isRepeatedKeypress(DeserializeKeypress(frame))) return;
      handVoteToListener(frame, false);
      return;
    case kKeypadSerialListReply:
    case kKeypadSerialListReply2:
      // No length check is needed: a frame under 6 bytes gives an empty list, which still answers
      // the request.
      parseKeypadSerialList(frame);
      m_DataReceived.store(kKeypadSerialList, std::memory_order_release);
      debugOutput(
          "\r\n          0x94 - TimerRoutine detected an Keypad serial list from the receiver -- setting "
          "m_DataReceived to KeypadSerialList");
      return;
    case kBaseErrorReply: {
      if (tooShort(kBaseErrorFrame)) return;
      BaseError error = DeserializeBaseError(frame);
      {
        std::lock_guard<std::mutex> guard(m_replyLock);
        m_baseError = error;
      }
      debugOutput("DeserializeBaseError returned: " + std::to_string(error.errorCode));
      debugOutput(
          "\r\n          TimerRoutine detected an error from the receiver -- setting m_DataReceived to Error");
      // Stored last, because WaitForResponse reads the error code as soon as it sees kError.
      m_DataReceived.store(kError, std::memory_order_release);
      return;
    }
    default:
      debugOutput("          TimerRoutine could not recognized directive[1]");
      return;
  }
}

void QELReceiverRF::handVoteToListener(const Frame& frame, bool joined) {
  const Keypress press = DeserializeKeypress(frame);
  unsigned char charge = 0;
  if (joined) {
    // Bits 3 and 4 of the status give a charge from 0 to 3: status 0x12 has 0x10 set and gives 2.
    switch (press.status & 0x18) {
      case 0x18: charge = 3; break;
      case 0x10: charge = 2; break;
      case 0x08: charge = 1; break;
      default: charge = 0; break;
    }
  } else {
    // For a training press the charge is 4 or 0, by bit 5 of the status: 0x20 >> 3 is 4, while
    // 0x18 >> 3 is 3 and 3 & 4 is 0.
    charge = static_cast<unsigned char>((press.status >> 3) & 4);
  }
  // voteToJson reads these bytes by position, so the order here and the indexes there must change
  // together. The two low status bits are the major part of the revision.
  const unsigned char vote[9] = {press.padId,     press.keyCode, charge,
                                 static_cast<unsigned char>(press.status & 3), press.revMinor,
                                 static_cast<unsigned char>(joined ? 1 : 0), press.serialLSB,
                                 press.serialMidSB, press.serialMSB};
  Json::Value padData = voteToJson(vote);
  if (m_listener == nullptr) return;  // no one to hand it to: dropped
  // Runs on the timer's thread with none of this receiver's locks held. The remaining frames of
  // the tick wait until the listener returns.
  m_listener(padData, m_pUser);
}

// ------------------------------------------------------------ reply frames

QELReceiverRF::Keypress QELReceiverRF::DeserializeKeypress(const Frame& f) {
  Keypress k;
  // A short frame gives a default Keypress rather than a partly filled one.
  if (f.size() < kKeypressFrame) return k;
  k.stx = f[0];
  k.directive = f[1];
  k.length = f[2];
  k.byte3 = f[3];
  k.byte4 = f[4];
  k.revMinor = f[5];
  k.status = f[6];
  k.serialMSB = f[7];
  k.serialMidSB = f[8];
  k.serialLSB = f[9];
  k.reserved = 0;
  k.byte10 = f[10];
  k.keyCode = f[13];
  // Only the low six bits are the pad id, 0 to 63: 0xC5 gives 5. The sequence below likewise drops
  // its top bit and runs from 0 to 127.
  k.padId = static_cast<unsigned char>(f[14] & 0x3F);
  k.sequence = static_cast<unsigned char>(f[15] & 0x7F);
  k.byte11 = f[11];
  return k;
}

QELReceiverRF::BaseProperties QELReceiverRF::DeserializeBaseProperties(const Frame& f) {
  BaseProperties p;
  if (f.size() < 11) return p;
  p.STX = f[0];
  p.DIR = f[1];
  p.LOM = f[2];
  p.BaseID = f[3];
  p.BaseFrequencyIndex = f[4];
  p.FirmwareMajor = f[5];
  p.FirmwareMinor = f[6];
  p.BaseSerialMSB = f[7];
  p.BaseSerialMidSB = f[8];
  p.BaseSerialLSB = f[9];
  p.flags = f[10];
  return p;
}

QELReceiverRF::BaseError QELReceiverRF::DeserializeBaseError(const Frame& f) {
  BaseError e;
  if (f.size() < kBaseErrorFrame) return e;
  e.stx = f[0];
  e.directive = f[1];
  e.length = f[2];
  e.baseId = f[3];
  e.errorCode = f[4];
  e.byte5 = f[5];
  return e;
}

void QELReceiverRF::parseKeypadSerialList(const Frame& frame) {
  std::vector<uint32_t> serials;
  // With a payload that is not a multiple of 3 the last serial takes its
  // missing bytes from the CRC.
  for (size_t i = 3; i + 2 < frame.size(); i += 3) {
    // Serials start after three header bytes, most significant byte first: 00 01 02 is 258. A
    // frame of 11 bytes yields two serials, from indexes 3 and 6, because index 9 would need a
    // byte 11.
    serials.push_back(uint32_t{frame[i]} * 65536 + uint32_t{frame[i + 1]} * 256 + frame[i + 2]);
  }
  std::lock_guard<std::mutex> guard(m_replyLock);
  // Each list frame replaces the whole list. The old one ends up in serials and is freed after the
  // lock is released.
  m_keypadSerialList.swap(serials);
}

// ------------------------------------------------------------ keypress map

void QELReceiverRF::incrementKeypressCount(const Keypress& press) {
  const uint32_t serial = serialOf(press);
  std::lock_guard<std::mutex> guard(m_keypressLock);
  // A serial not yet in the map starts at 1, this press included; a known one keeps its entry and
  // is raised below.
  auto [it, added] = m_keypressMap.try_emplace(serial, uint16_t{1});
  if (!added) it->second = static_cast<uint16_t>(it->second + 1);  // 65535 is followed by 0
}

// Here the map value is the last sequence seen for the serial, not a count. Only that one is
// remembered: sequences 5, 5, 6, 5 give false, true, false, false.
bool QELReceiverRF::isRepeatedKeypress(const Keypress& press) {
  const uint32_t serial = serialOf(press);
  const uint16_t sequence = press.sequence & 0x7F;
  std::lock_guard<std::mutex> guard(m_keypressLock);
  auto [it, added] = m_keypressMap.try_emplace(serial, sequence);
  if (added) return false;
  if (it->second == sequence) return true;
  it->second = sequence;
  return false;
}

// ------------------------------------------------------------------- votes

Json::Value QELReceiverRF::voteToJson(const unsigned char vote[9]) {
  const std::string rev = std::to_string(vote[3]) + "." + std::to_string(vote[4]);
  // The vote holds the serial with its lowest byte first, so it is read backwards: vote[6] to
  // vote[8] of 0a, 02, 01 give "01020a".
  const std::string serial = twoHexDigits(vote[8]) + twoHexDigits(vote[7]) + twoHexDigits(vote[6]);
  return makeVoteJson(std::to_string(vote[0]), keyCodeToAnswer(vote[1]), rev, std::to_string(vote[2]),
                      vote[5] ? "1" : "0", serial);
}

Json::Value QELReceiverRF::makeVoteJson(const std::string& padId, const std::string& keyId, const std::string& rev,
                                        const std::string& charge, const std::string& joined,
                                        const std::string& serialNum) {
  Json::Value vote(Json::objectValue);
  vote["padid"] = padId;
  vote["keyid"] = keyId;
  vote["rev"] = rev;
  vote["charge"] = charge;
  vote["joined"] = joined;
  vote["serialnum"] = serialNum;
  // The listener receives an array even though it holds just one vote, and every value in the vote
  // is a string.
  Json::Value padData(Json::arrayValue);
  padData.append(vote);
  return padData;
}

std::string QELReceiverRF::baseErrorText(uint8_t code) {
  switch (code) {
    case 0x10: return "Incomplete Packet";
    case 0x11: return "Invalid CRC";
    case 0x12: return "Invalid STX";
    case 0x13: return "Invalid Directive";
    case 0x14: return "Address Overflow";
    case 0x15: return "Address Rollover";
    case 0x20: return "Invalid Parameter";
    case 0x32: return "Invalid Serial";
    case 0x33: return "Serial List Full";
    case 0x34: return "Invalid Serial Index";
    case 0x35: return "Invalid TG Code";
    // Codes without a text of their own, such as 0x16, end here, so the log line is never empty.
    default: return "Unspecified Error";
  }
}

// ------------------------------------------------------- recorded replies

QELReceiverRF::BaseProperties QELReceiverRF::baseProperties() {
  // The returned copy is made before the guard is released, so the caller never sees a record that
  // the timer's thread has half replaced. The other getters work the same way.
  std::lock_guard<std::mutex> guard(m_replyLock);
  return m_baseProperties;
}

QELReceiverRF::BaseError QELReceiverRF::baseError() {
  std::lock_guard<std::mutex> guard(m_replyLock);
  return m_baseError;
}

std::vector<uint32_t> QELReceiverRF::keypadSerialList() {
  std::lock_guard<std::mutex> guard(m_replyLock);
  return m_keypadSerialList;
}

std::map<uint32_t, uint16_t> QELReceiverRF::keypressMap() {
  // A snapshot: presses handled later do not change the returned map.
  std::lock_guard<std::mutex> guard(m_keypressLock);
  return m_keypressMap;
}

// Asked on the request thread, the only one that replaces the read thread.
bool QELReceiverRF::isDeviceGone() { return m_pReadThread != nullptr && m_pReadThread->deviceGone(); }
