/*
 * Carries out request and reply exchanges with the base while votes stream in on the same link. A
 * request method builds a directive, sendToBase writes it and then watches m_DataReceived until a
 * matching reply is announced there. Input reports go from the read thread's queue through
 * TimerRoutine to handleReport, which passes votes to the listener and announces replies. An
 * exchange can therefore finish only while both the read thread and the poll timer run: connect
 * starts both before its first directive, and DisconnectBase sends its last one before it takes
 * them down.
 */
#include "receivers/drivers/receiver_gen3.h"

#include "platform/debug_output.h"
#include "platform/device_access.h"
#include "receivers/driver_scan_reply.h"
#include "receivers/protocol/byte_text.h"
#include "receivers/protocol/directives.h"
#include "receivers/protocol/poll_timer.h"
#include "receivers/protocol/read_usb_gen3.h"
#include "receivers/status_reply.h"

#include <hidapi.h>

#include <chrono>
#include <exception>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using platform::debugOutput;
using Clock = std::chrono::steady_clock;

// Beyond the read time-out, how long a stop waits for the read thread
// before it logs and waits on.
constexpr std::chrono::milliseconds kReadThreadStopMargin{2000};

std::string handleText(const void* handle) {
  std::ostringstream out;
  out << handle;
  return out.str();
}

void pause1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Each value is followed by a comma, the last one too; an empty vector gives an empty text.
std::string decimalBytes(const std::vector<unsigned char>& bytes) {
  std::string text;
  for (unsigned char b : bytes) text += byteToDecString(b) + ",";
  return text;
}

// A receiver that is listed but would not open: most often the node's
// permissions, which the user is told how to mend.
void reportIfListed() {
  // An absent device is not enumerated, so nothing is reported for it. The path belongs to the
  // list and must be used before the list is freed; freeing a null list does nothing.
  hid_device_info* listed = hid_enumerate(QELReceiverRFGen3::kVendorId, QELReceiverRFGen3::kProductId);
  if (listed != nullptr && listed->path != nullptr) platform::reportUsbAccessDenied(listed->path);
  hid_free_enumeration(listed);
}

// The common starting point of three directives: sendEnablePolling sends it as it stands,
// DisconnectBase clears m_bStartAcceptingVotes, and disablePadVoting also sets m_nByte14 to 0. A
// value changed here changes all three.
CDir16 enablePollingReport() {
  CDir16 dir;
  dir.m_nWord1 = 100;
  dir.m_nWord2 = 1;
  dir.m_bTurnPowerOn = true;
  dir.m_bStartAcceptingVotes = true;
  dir.m_nByte13 = 2;
  dir.m_nByte14 = 2;
  dir.m_nExtraFlags = 0;
  return dir;
}

const PollTimerTexts kPollTimerTexts = {
    "CreateTimerQueue failed.",
    "CreateTimerQueueTimer failed.",
    "\r\n     DeleteTimerQueueTimer() SUCCEEDED.",
    "\r\n     DeleteTimerQueueTimer() FAILED.",
    "\r\n     DeleteTimerQueue() SUCCEEDED.",
    "\r\n     DeleteTimerQueue() FAILED.",
};

}  // namespace

QELReceiverRFGen3::QELReceiverRFGen3() = default;

// Also runs after an earlier disconnect(). The reader is null by then, so the shut-down directive
// is refused at once instead of waiting out the reply limit, and the null device is not closed a
// second time.
QELReceiverRFGen3::~QELReceiverRFGen3() {
  debugOutput("\r\ninside QELReceiverRFGen3::disconnect()");
  if (DisconnectBase()) {
    debugOutput("\r\n ............  disconnect() succeeded. inside QELReceiverRFGen3 destructor.");
  } else {
    debugOutput("\r\n ............  disconnect() failed.  inside QELReceiverRFGen3 destructor.");
  }
}

// ------------------------------------------------------------------ finding

Json::Value QELReceiverRFGen3::scan() {
  debugOutput("\r\nSCANSCAN             inside QELReceiverRFGen3::scan()");
  hid_device* device = open();
  if (device == nullptr) return buildStatusJSONVal("0", "Gen3 RF open() failed.");
  debugOutput(
      "\r\n             Gen3 RF open() succeeded. Calling hid_close() since we're just scanning/auto-detecting");
  pause1ms();
  hid_close(device);
  pause1ms();
  // open() takes no index, so the id in the reply is 0 however many receivers are plugged in.
  const int deviceNum = 0;
  debugOutput("\r\n inside QELReceiverRFGen3::scan()      nDevNum: " + std::to_string(deviceNum));

  return buildFoundScanReply(std::to_string(deviceNum), "QEL Gen3 RF");
}

hid_device* QELReceiverRFGen3::open() {
  debugOutput("\r\n ======================= QELReceiverRFGen3::open ======================");
  hid_device* device = hid_open(kVendorId, kProductId, nullptr);
  if (device == nullptr) {
    debugOutput("\r\n   hid_open() FAILED -- returning hidDevPtr: " + handleText(device));
    // Separates the two causes of a null handle for the user: only a device that is present but
    // refused to open is still listed.
    reportIfListed();
    return nullptr;
  }
  return device;
}

// ------------------------------------------------------- setting up the link

bool QELReceiverRFGen3::connect(std::string id, bool /*bBeginReadThread*/) {
  debugOutput("\r\n     inside QELReceiverRFGen3::connect(std::string, bool)\r\n");
  int deviceNum = 0;
  {
    // The number serves the log alone, since open() picks the device: "2" and "" connect to the
    // same one. The reset to 0 matters for a number too large for int, where the stream stores the
    // largest int as it fails.
    std::istringstream in(id);
    if (!(in >> deviceNum)) deviceNum = 0;
  }
  hid_device* device = open();
  if (device == nullptr) {
    debugOutput("\r\n FAILED attempting to open() deviceNum: " + std::to_string(deviceNum));
    return false;
  }

  // Until the serial number has been read no member changes, so a failure up to here leaves an
  // earlier connection working. The text itself is only logged, and the last element is forced to
  // zero in case the library filled the whole buffer.
  wchar_t serial[kSerialNumberChars] = {};
  if (hid_get_serial_number_string(device, serial, kSerialNumberChars) != 0) {
    debugOutput("\r\n      Failed attempting to get serial number from device ptr");
    hid_close(device);  // kept by nothing, so closed here
    return false;
  }
  serial[kSerialNumberChars - 1] = L'\0';
  debugOutput("\r\n      Succeeded attempting to get serial number from device ptr. serial_num is: " +
              platform::toUtf8(serial));

  // The old handle is kept aside because the old reader may still be inside a read on it; it can
  // be closed only after stopReadThread has returned.
  hid_device* previous = m_pDevice;
  m_pDevice = device;
  startTimer();  // its result does not change connect's

  // Connected before: the old reader stops, then its device is closed.
  stopReadThread();
  if (previous != nullptr && previous != device) hid_close(previous);

  // The reader gets its device and time-out before startThread, so its thread finds them set. The
  // pointer is published under the lock because the timer is already running and may look at it at
  // any moment.
  auto* reader = new QELReadUSBGen3();
  reader->m_hDevice = m_pDevice;
  reader->m_readTimeoutMs = m_readTimeoutMs;
  {
    std::lock_guard<std::mutex> guard(m_readThreadLock);
    m_pReadThread = reader;
  }
  reader->startThread();

  // The first exchange on the new link, which can take the full 2000 ms reply limit. When it
  // fails, the device, timer and reader stay in place until DisconnectBase or the next connect
  // takes them down.
  if (!enablePolling()) {
    debugOutput("\r\n     enablePolling() failed.");
    return false;
  }
  debugOutput("\r\n     ***********    Exiting connect() normally. Gen3 Polling should be enabled..");
  return true;
}

// The timer keeps a pointer to this object, so it has to be deleted before the object goes. With a
// 100 ms period a queued reply may wait about that long for the next run, which leaves room within
// the 2000 ms limit of WaitForResponse.
bool QELReceiverRFGen3::startTimer() {
  debugOutput("\r\n|||||||||||||||||   Inside QELReceiverRFGen3::startTimer() |||||||||||||||||  ");
  return startPollTimer(m_hTimerQueue, m_hTimer, &QELReceiverRFGen3::TimerRoutine, this, kTimerDueMs, kTimerPeriodMs,
                        kPollTimerTexts);
}

// Do not call this with m_readThreadLock held: the deletion waits for a run that has begun, and
// that run takes the same lock.
void QELReceiverRFGen3::killTimer() { deletePollTimerQueue(m_hTimerQueue, m_hTimer, kPollTimerTexts); }

// Detaches the reader under the lock, then stops it without the lock. A timer run sees either a
// live reader or null, and is not held up while the thread ends. Reports still queued in the
// reader are lost with it.
void QELReceiverRFGen3::stopReadThread() {
  QELReadUSBGen3* reader = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_readThreadLock);
    std::swap(reader, m_pReadThread);
  }
  if (reader == nullptr) return;
  // With the default time-out this waits up to 1500 + 2000 = 3500 ms. Running out of time changes
  // only the log, as the delete below waits on.
  if (!reader->stopThread(std::chrono::milliseconds(reader->m_readTimeoutMs) + kReadThreadStopMargin)) {
    debugOutput("\r\n     the read thread has not ended yet; waiting for its read to return.");
  }
  delete reader;  // waits for the thread if it still runs
}

bool QELReceiverRFGen3::DisconnectBase() {
  debugOutput("\r\n     inside QELReceiverRFGen3::DisconnectBase()\r\n");
  // This must come first: sendToBase needs the reader, and its reply is announced by the timer. A
  // failure is logged and the teardown goes on, so an unplugged receiver can still be released.
  CDir16 dir = enablePollingReport();
  dir.m_bStartAcceptingVotes = false;
  if (sendToBase(kAcknowledge, dir.GetBytes())) {
    debugOutput("\r\n              Dir 16 sent to shut down the receiver's accepting votes SUCCEEDED");
  } else {
    debugOutput("\r\n              Tried to send Dir 16 to shut down the receiver's accepting votes, but it FAILED");
  }
  // Once the timer is gone no run can use this object or call the listener. The reader goes next,
  // because it reads from the device that is closed after it.
  killTimer();
  stopReadThread();
  debugOutput("\r\n              calling hid_close() from within QELReceiverRFGen3::DisconnectBase()");
  if (m_pDevice != nullptr) hid_close(m_pDevice);
  m_pDevice = nullptr;
  debugOutput("\r\n              calling hid_exit() from within QELReceiverRFGen3::DisconnectBase()");
  // Frees hidapi's global state, hence after the close. A later hid_open or hid_enumerate
  // initialises the library again by itself.
  hid_exit();
  return true;
}

bool QELReceiverRFGen3::disconnect() {
  debugOutput("\r\ninside QELReceiverRFGen3::disconnect()");
  return DisconnectBase();
}

void QELReceiverRFGen3::assignCallback(ListenerFunction listener, void* user) {
  m_listener = listener;
  m_pUser = user;
}

// ------------------------------------------------------------- one exchange

bool QELReceiverRFGen3::WriteTheData(std::vector<unsigned char> packet) {
  if (m_pDevice == nullptr) {
    debugOutput(" Returning from WriteTheData() because the pointer is invalid (NULL)");
    return false;
  }
  debugOutput("\r\n Gen3 - dataToWrite: " + decimalBytes(packet));
  debugOutput("\r\n\r\n AND NUM bytes to be written: " + std::to_string(packet.size()));
  const std::vector<unsigned char> report = gen3::outputReport(packet);
  std::string hex;
  for (unsigned char b : report) hex += byteToHexString(b) + ",";
  debugOutput("\r\n  !!! arrBytes[]: " + hex);
  debugOutput("\r\n\r\n AND NUM bytes to be SENT (nNumBytesToBeSent): " + std::to_string(report.size()));

  // Must stand before the write. It wipes the previous answer, which could otherwise satisfy the
  // coming wait; placed after the write, it could erase a quick reply and make WaitForResponse
  // time out.
  m_DataReceived.store(kWriting, std::memory_order_release);
  const int written = hid_write(m_pDevice, report.data(), report.size());
  // hid_write returns -1 on error, and a count other than the full report length is treated as a
  // failure too.
  if (written == static_cast<int>(report.size())) {
    debugOutput("exiting WriteTheData");
    return true;
  }
  debugOutput("EEEEEEEEEEEEEEEEEERRRRRRRRRRRROOOOOOOOOOOOOOOOOORRRRRRRR");
  const wchar_t* error = hid_error(m_pDevice);
  debugOutput("hid_write() error condition. error: " + platform::toUtf8(error != nullptr ? error : L"") +
              ", m_pDevice: " + handleText(m_pDevice));
  return false;
}

bool QELReceiverRFGen3::sendToBase(int awaited, std::vector<unsigned char> packet) {
  debugOutput("\r\n     *************************** inside QELReceiverRFGen3::sendToBase().");
  // The pointer is read without m_readThreadLock because the request thread, on which this runs,
  // is the one that changes it. The queue is shared with other threads and has its own lock.
  if (m_pReadThread == nullptr) {
    debugOutput("\r\n     cannot execute sendToBase(): m_pReadThread is NULL");
    return false;
  }
  {
    // Replies still queued belong to earlier packets and must not answer
    // this one. Votes stay for the poll timer: they are students' presses.
    std::lock_guard<std::mutex> guard(*m_pReadThread->m_pQueueLock);
    // Keeps the votes in their order: a queue of 0x80, 0x90, 0x80 becomes 0x80, 0x80. The test for
    // an empty report has to come before report[0] is read.
    std::vector<Frame>& queue = m_pReadThread->m_frameQueue;
    std::vector<Frame> kept;
    for (Frame& report : queue) {
      if (!report.empty() && report[0] == gen3::kVoteReport) kept.push_back(std::move(report));
    }
    queue.swap(kept);
  }
  if (!WriteTheData(std::move(packet))) {
    debugOutput("\r\n     WriteTheData() failed. Returning false.");
    return false;
  }
  return WaitForResponse(awaited);
}

// Checks every millisecond for exactly the awaited value. Waiting for kAcknowledge (1), a change
// from 6 to 1 returns true, while a change from 6 to 2 keeps it waiting until more than 2000 ms
// have passed. A listener must not start an exchange: it runs on the timer's thread, which is the
// one that announces the reply.
bool QELReceiverRFGen3::WaitForResponse(int awaited) {
  debugOutput("entered WaitForResponse().");
  if (awaited == kNothing) {
    debugOutput("exiting bc responseWait method param indicated not to wait for response");
    return true;
  }
  const Clock::time_point began = Clock::now();
  while (m_DataReceived.load(std::memory_order_acquire) != awaited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kResponseCheckMs));
    if (Clock::now() - began > std::chrono::milliseconds(kResponseLimitMs)) {
      debugOutput(
          "\r\n[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[ WaitForResponse() -- Timeout forced exit of while loop waiting on base "
          "to respond.");
      return false;
    }
  }
  return true;
}

// True means that the base acknowledged, not merely that the write went out.
bool QELReceiverRFGen3::sendEnablePolling() {
  CDir16 dir = enablePollingReport();
  return sendToBase(kAcknowledge, dir.GetBytes());
}

bool QELReceiverRFGen3::enablePolling() {
  debugOutput("\r\n    Inside QELReceiverRFGen3::enablePolling().");
  return sendEnablePolling();
}

// Leaves m_bTurnPowerOn set, so the directive ends voting without clearing the power flag.
bool QELReceiverRFGen3::disablePadVoting() {
  debugOutput("\r\n    =>>>>>>>>>>> Inside QELReceiverRFGen3::disablePadVoting().");
  CDir16 dir = enablePollingReport();
  dir.m_bStartAcceptingVotes = false;
  dir.m_nByte14 = 0;
  return sendToBase(kAcknowledge, dir.GetBytes());
}

// On true, m_configuration already holds the new reply, because handleReport stores the record
// before it announces kConfiguration.
bool QELReceiverRFGen3::readConfig() {
  debugOutput("\r\n    Inside QELReceiverRFGen3::readConfig().");
  if (m_pReadThread == nullptr) {
    debugOutput("\r\n     readConfig() failed. m_pReadThread is NULL");
    return false;
  }
  return sendToBase(kConfiguration, CDir17().GetBytes());
}

// ---------------------------------------------------------------- requests

Json::Value QELReceiverRFGen3::getSettings() {
  debugOutput("inside QELReceiverRFGen3::getSettings()");
  if (!readConfig()) {
    debugOutput("\r\n     readConfig() failed.");
    return buildStatusJSONVal("0", "Failed to get settings for Gen3 RF receiver.");
  }
  // The result is a JSON string whose content is JSON text, not an object, so the caller has to
  // parse it once more.
  return Json::Value(settingsToJsonText(configuration()));
}

Json::Value QELReceiverRFGen3::start() {
  debugOutput("\r\ninside QELReceiverRFGen3::start() -- setting m_bAcceptingVotes to true");
  // Set before the directive goes out, so that votes arriving before its acknowledgement has been
  // noticed are not dropped.
  m_bAcceptingVotes.store(true);
  debugOutput("\r\n    Inside QELReceiverRFGen3::enablePolling(numQuestions, dataEntryMode).");
  if (sendEnablePolling()) return buildStatusJSONVal("1", "RF Gen3 Start succeeded");
  return buildStatusJSONVal("0", "RF Gen3 Start failed");
}

void QELReceiverRFGen3::stop() {
  debugOutput("\r\ninside QELReceiverRFGen3::stop() -- setting m_bAcceptingVotes to false");
  // Cleared first: from here handleReport drops votes, including those already queued, even if the
  // base does not answer.
  m_bAcceptingVotes.store(false);
  if (disablePadVoting()) {
    debugOutput("\r\n disablePadVoting() succeeded");
  } else {
    debugOutput("\r\n disablePadVoting() failed");
  }
}

bool QELReceiverRFGen3::startTrainingMode() {
  CDir6 dir;
  dir.m_bEnablePolling = true;
  dir.m_bAcceptAllVotes = true;
  dir.m_bAckAllVotes = false;
  const bool sent = sendToBase(kAcknowledge, dir.GetBytes());
  // Unlike start(), the flag follows the outcome: votes are accepted once the base has
  // acknowledged, and a failed request turns them off.
  m_bAcceptingVotes.store(sent);
  return sent;
}

bool QELReceiverRFGen3::train(std::string serialNumber, int padNumber) {
  unsigned long serial = 0;
  {
    // The serial number is read as hexadecimal with or without "0x": "1A2B" gives 0x1A2B, and text
    // that is not hexadecimal gives 0. Below, the pad number keeps its low 8 bits, so 300 would go
    // out as 44.
    std::istringstream in(serialNumber);
    if (!(in >> std::hex >> serial)) serial = 0;
  }
  const bool sent = sendToBase(
      kAcknowledge, CDir13().GetBytes(static_cast<uint32_t>(serial), static_cast<unsigned char>(padNumber & 0xFF)));
  if (!sent) debugOutput("\r\n    Dir13 (train directive) -- sendToBase() failed");
  return sent;
}

bool QELReceiverRFGen3::setSettings(int channel) {
  CDir3 dir;
  dir.m_byParam = 3;
  // Only the low 8 bits of the channel are sent: 261 would become 5.
  dir.m_byChannel = static_cast<unsigned char>(channel & 0xFF);
  return sendToBase(kAcknowledge, dir.GetBytes());
}

Json::Value QELReceiverRFGen3::getKeypressCounts() {
  debugOutput("\r\n    Inside QELReceiverRFGen3::getKeypressCounts().");
  return buildStatusJSONVal("0", "Not implemented for Gen3 receivers.");
}

Json::Value QELReceiverRFGen3::getFactorySerialNumberList() {
  debugOutput("\r\n    Inside QELReceiverRFGen3::getFactorySerialNumberList()..");
  return buildStatusJSONVal("0", "Directive 10 is PELM only, not implemented for Gen3 receivers.");
}

Json::Value QELReceiverRFGen3::getSerialNumberList() {
  return buildStatusJSONVal("0", "Directive 10 is PELM only, not implemented for Gen3 receivers.");
}

bool QELReceiverRFGen3::resetKeyPressCounts() {
  debugOutput("\r\n     inside QELReceiverRFGen3::resetKeyPressCounts(void)\r\n");
  return true;
}

// --------------------------------------------------------------- poll timer

void QELReceiverRFGen3::TimerRoutine(void* receiver, bool /*fired*/) {
  auto* self = static_cast<QELReceiverRFGen3*>(receiver);
  if (self == nullptr) {
    debugOutput("\r\n          Error: TimerRoutine lpParam is NULL. Returning");
    return;
  }
  // The reports are taken under the lock but handled after its release, so a slow listener cannot
  // block a request thread that is replacing the reader. A null reader is normal between connect's
  // startTimer and the new reader's publication.
  std::vector<Frame> reports;
  {
    std::lock_guard<std::mutex> guard(self->m_readThreadLock);
    if (self->m_pReadThread == nullptr) return;
    reports = self->m_pReadThread->takeFrames();
  }
  for (const Frame& report : reports) self->handleReport(report);
}

void QELReceiverRFGen3::handleReport(const Frame& report) {
  // The read thread queues only whole reports; anything else is no vote.
  if (report.size() != gen3::kPacketSize) {
    debugOutput("          TimerRoutine dropped a report that is not 64 bytes long: " + std::to_string(report.size()) +
                " bytes");
    return;
  }
  switch (report[0]) {
    case gen3::kVoteReport:
      debugOutput("\r\n         Gen3 TimerRoutine detected 0x80 directive from the receiver");
      // The flag counts at the moment of handling, not of arrival: a vote queued before stop() but
      // handled after it is dropped.
      if (!m_bAcceptingVotes.load()) {
        debugOutput(
            "\r\n         Gen3 TimerRoutine detected 0x80 directive from the receiver but m_bAcceptingVotes is false so "
            "doing nothing.");
        return;
      }
      handVoteToListener(report);
      return;
    case gen3::kReplyReport: {
      debugOutput(
          "\r\n          Gen3 TimerRoutine detected 0x90 directive from the receiver -- setting m_DataReceived to "
          "Acknowledge");
      debugOutput("(timer) length: " + std::to_string(report.size()) + ", Recvr response : " + decimalBytes(report));
      // Every 0x90 report is decoded, acknowledgements included, so each one replaces the stored
      // record. Decoding happens outside the lock, which then covers just the assignment.
      const BaseConfiguration decoded = DeserializeConfig(report);
      {
        std::lock_guard<std::mutex> guard(m_configurationLock);
        m_configuration = decoded;
      }
      const bool configuration = report[1] == gen3::kConfigurationReply;
      // Announced last, with release ordering that pairs with the acquire load in WaitForResponse.
      // Announced earlier, it could let getSettings read the previous record.
      m_DataReceived.store(configuration ? kConfiguration : kAcknowledge, std::memory_order_release);
      return;
    }
    default:
      debugOutput("          TimerRoutine could not recognize directive[0]");
      return;
  }
}

void QELReceiverRFGen3::handVoteToListener(const Frame& report) {
  // Built even without a listener, because the log shows it.
  const Json::Value padData = voteToJson(DeserializeVote(report));
  debugOutput("------------- json_vote: " + padData.toStyledString());
  if (m_listener == nullptr) return;
  // The routine runs on the timer's thread: nothing may escape it.
  try {
    m_listener(padData, m_pUser);
  } catch (const std::exception& e) {
    debugOutput(std::string("\r\n         Gen3 TimerRoutine: the vote listener failed: ") + e.what());
  } catch (...) {
    debugOutput("\r\n         Gen3 TimerRoutine: the vote listener failed");
  }
}

// Returns a copy, so the caller can turn it into text without holding the lock against the timer.
BaseConfiguration QELReceiverRFGen3::configuration() {
  std::lock_guard<std::mutex> guard(m_configurationLock);
  return m_configuration;
}

// Asked on the request thread, the only one that replaces the read thread.
bool QELReceiverRFGen3::isDeviceGone() { return m_pReadThread != nullptr && m_pReadThread->deviceGone(); }
