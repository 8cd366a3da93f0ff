/*
 * Moves bytes between a serial port and the program on two threads: ReadLoop passes received
 * chunks to the data callback, and WriteLoop drains m_sendBuffer. Connect opens the port, sets its
 * line and starts the threads last, once all that they use exists. Disconnect works in the reverse
 * direction: it sets the exit event that both threads watch, waits for them, then frees the port
 * and the event. CheckForQELDevice runs the same pair around a wait on m_pDetectEvent, which
 * DetectCallback sets from the read thread.
 */
#include "receivers/serial/com_port.h"

#include "platform/debug_output.h"
#include "platform/serial_ports.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using platform::debugOutput;
using platform::SerialIo;

constexpr const char* kPermissionLine =
    "Cannot open serial port %s (%s): permission denied. Add the user to the dialout group (sudo usermod -aG "
    "dialout \"$USER\"), then log out and in again.";

// An unknown code is not refused: 9, for example, opens the port without parity.
platform::SerialParity parityOf(uint8_t code) {
  switch (code) {
    case ODDPARITY: return platform::SerialParity::kOdd;
    case EVENPARITY: return platform::SerialParity::kEven;
    case MARKPARITY: return platform::SerialParity::kMark;
    case SPACEPARITY: return platform::SerialParity::kSpace;
    default: return platform::SerialParity::kNone;
  }
}

platform::SerialStopBits stopBitsOf(uint8_t code) {
  switch (code) {
    case ONE5STOPBITS: return platform::SerialStopBits::kOneAndHalf;
    case TWOSTOPBITS: return platform::SerialStopBits::kTwo;
    default: return platform::SerialStopBits::kOne;
  }
}

// Waits for a port thread; past the limit it says so and waits on. The
// threads block only in waits that the exit event ends, so the one thing
// that can hold one up is a data callback still running.
void endThread(ReadThreadHandle& thread, const char* which) {
  // Connect can fail with one or both threads not yet started, and Disconnect still comes here for
  // both.
  if (!thread.valid()) return;
  if (!thread.wait(std::chrono::milliseconds(QELComPort::kThreadStopMs))) {
    debugOutput(std::string("                the port's ") + which +
                " thread has not ended within 1000 ms; waiting for it to return.");
  }
  thread.close();
}

}  // namespace

QELComPort::~QELComPort() {
  // The threads use the port and the events, so they must end before these members are destroyed.
  // Within a destructor this call runs this class's Disconnect, not a subclass's override.
  if (connected()) Disconnect();
}

HRESULT QELComPort::Connect(int port, uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits,
                            PortDataCallback callback, void* user) {
  debugOutput("\r\n ==== inside QELComport::Connect()");
  if (connected()) {
    debugOutput("\r\n ==== port already connected, so calling Disconnect() and continuing.");
    Disconnect();
  }
  // The callback and the send event have to exist before a thread can use them, so the base goes
  // first. Its failure codes are negative, and the caller sees E_INVALIDARG for each of them,
  // E_OUTOFMEMORY included.
  if (CAsyncStream::Connect(callback, user) < 0) {
    debugOutput("\r\n ====QELComport::Connect() FAILED -- CAsyncStream::Connect returned < 0.");
    return E_INVALIDARG;
  }
  m_pExitEvent = platform::Event::create();
  if (!m_pExitEvent) {
    debugOutput("\r\n ====QELComport::Connect() FAILED (CreateEvent() for exit event reuturned: E_UNEXPECTED).");
    Disconnect();
    return E_UNEXPECTED;
  }

  m_nPort = port;
  const std::string comName = "COM" + std::to_string(port);
  // A port of 0 or less gets an empty device name, which skips the open below and ends in E_FAIL;
  // the cast would turn -1 into a huge port number.
  const std::string device = port > 0 ? platform::serialPortDevice(static_cast<unsigned>(port)) : std::string();
  debugOutput(" -------------- portName: " + (device.empty() ? comName : device));
  platform::SerialOpenError error = platform::SerialOpenError::kNotFound;
  int systemError = 0;
  // Cleared here and not in Disconnect, so hungUp() still tells of a hang-up after the port is
  // closed, until the next Connect.
  m_bHungUp = false;
  if (!device.empty()) m_pPort = platform::SerialPort::open(device, &error, &systemError);
  if (!m_pPort) {
    if (error == platform::SerialOpenError::kPermission) {
      char line[512];
      std::snprintf(line, sizeof line, kPermissionLine, device.c_str(), comName.c_str());
      debugOutput(line);
    } else if (!device.empty()) {
      debugOutput("\r\n ==== cannot open " + device + ": " + std::strerror(systemError));
    }
    debugOutput("\r\n ==== QELComport::Connect() FAILED (CreateFile() to open returned: INVALID_HANDLE_VALUE).");
    Disconnect();
    return E_FAIL;
  }

  debugOutput("\r\n ==== ::CreateFile() worked.");
  debugOutput("\r\n ==== OK so far. Setting up DCB and RTS and CTS bits for detection. . .");
  platform::SerialLine line;
  line.baudRate = baudRate;
  line.dataBits = byteSize;
  line.parity = parityOf(parity);
  line.stopBits = stopBitsOf(stopBits);
  // As on the other system, failures of the line set-up are not reported:
  // a pseudo-terminal, for one, has no modem lines.
  m_pPort->configure(line);
  m_pPort->setDtr(true);
  // CheckForQELDevice sets m_bDetect before it calls Connect, so RTS is off during a detection and
  // on for ordinary use.
  if (m_bDetect) {
    debugOutput("==== m_bDetect is true. setting RTS flag to DISABLE");
    m_pPort->setRts(false);
  } else {
    debugOutput("====  m_bDetect is false. setting RTS flag to ENABLE");
    m_pPort->setRts(true);
  }
  m_pPort->purge(true, false);
  m_pPort->purge(false, true);

  // From here on ReadLoop may run at once and call the callback before Connect has returned. It
  // uses m_pPort and m_pExitEvent without a null check, so both must be set by now.
  if (!m_readThread.start(&QELComPort::ReadThreadProc, this)) {
    debugOutput("\r\n ==== _beginthreadex() for read thread returned: E_UNEXPECTED).");
    Disconnect();
    return E_FAIL;
  }
  // If this start fails, the read thread is already running; Disconnect ends it before the port
  // goes.
  if (!m_writeThread.start(&QELComPort::WriteThreadProc, this)) {
    debugOutput("\r\n ==== _beginthreadex() for write thread returned: E_UNEXPECTED).");
    Disconnect();
    return E_FAIL;
  }
  debugOutput("====QELComport::Connect() SUCCEEDED -- exiting, returning S_OK");
  return S_OK;
}

void QELComPort::Disconnect() {
  debugOutput("                inside QELComPort::Disconnect().");
  // Connect makes the exit event before it starts either thread, so without the event there is no
  // thread to end.
  if (m_pExitEvent) {
    m_pExitEvent->set();
    endThread(m_readThread, "read");
    endThread(m_writeThread, "write");
  }
  // Freed only after both threads have ended, since either may be inside a call on the port or a
  // wait on the event until then. The base follows for the same reason: WriteLoop uses its send
  // event and lock.
  m_pPort.reset();
  m_pExitEvent.reset();
  m_nPort = 0;
  CAsyncStream::Disconnect();
  debugOutput("                exiting QELComPort::Disconnect().");
}

int QELComPort::ReadThreadProc(void* port) { return static_cast<QELComPort*>(port)->ReadLoop(); }

int QELComPort::WriteThreadProc(void* port) { return static_cast<QELComPort*>(port)->WriteLoop(); }

int QELComPort::ReadLoop() {
  unsigned char buffer[kChunkSize];
  for (;;) {
    size_t got = 0;
    // A chunk is not a message: 1500 bytes that arrive without a gap reach the callback as 1024
    // and then 476. A callback that needs whole messages must join them itself.
    SerialIo io = m_pPort->readChunk(buffer, sizeof buffer, &got, kReadGapMs, *m_pExitEvent);
    switch (io) {
      case SerialIo::kDone:
        OnDataReceived(buffer, got);
        continue;
      // The exit event ended the read. Bytes already in the buffer are dropped, not delivered.
      case SerialIo::kWoken:
        m_pPort->purge(true, false);
        return 0;
      case SerialIo::kHungUp:
        // Set before the last chunk is delivered, so the callback can already see hungUp() as
        // true. The port itself stays open until Disconnect.
        m_bHungUp = true;
        [[fallthrough]];
      case SerialIo::kFailed:
        // What came before the failure is still a chunk of its own.
        if (got > 0) OnDataReceived(buffer, got);
        debugOutput(io == SerialIo::kHungUp ? "\r\n ==== the serial device hung up; the read thread ends."
                                            : "\r\n ==== reading the serial port failed; the read thread ends.");
        return E_FAIL;
    }
  }
}

int QELComPort::WriteLoop() {
  unsigned char buffer[kChunkSize];
  for (;;) {
    // The result is the place in the argument list: 0 for the exit event, 1 for bytes to send. The
    // -1 sets no time limit, so an idle thread sleeps here.
    int which = platform::waitForAnyEvent(m_pExitEvent.get(), m_pSendDataEvent.get(), -1);
    if (which == 0) {
      m_pPort->purge(false, true);
      return 0;
    }
    if (which != 1) return E_FAIL;
    size_t count = 0;
    {
      std::lock_guard<std::mutex> guard(*m_pSendLock);
      // The event is reset under the lock that guards the buffer. Outside it, bytes added between
      // the test and the reset would wait with their event cleared.
      if (m_sendBuffer.empty()) {
        m_pSendDataEvent->reset();
        continue;
      }
      // 2500 waiting bytes go out as 1024, 1024 and 452; the event stays set until the third piece
      // empties the buffer, so the loop comes straight back.
      count = std::min(m_sendBuffer.size(), sizeof buffer);
      std::memcpy(buffer, m_sendBuffer.data(), count);
      m_sendBuffer.erase(m_sendBuffer.begin(), m_sendBuffer.begin() + static_cast<long>(count));
      if (m_sendBuffer.empty()) m_pSendDataEvent->reset();
    }
    size_t written = 0;
    // Written after the lock is released, so a slow device does not hold up a caller that adds
    // bytes.
    SerialIo io = m_pPort->write(buffer, count, &written, *m_pExitEvent);
    if (io == SerialIo::kWoken) {
      m_pPort->purge(false, true);
      return 0;
    }
    if (io != SerialIo::kDone) return E_UNEXPECTED;
  }
}

int QELComPort::CheckForQELDevice(int port, int timeoutMs) {
  debugOutput(
      "\r\n####QELComport::CheckForQELDevice -- JUST ENTERED, and about to call Connect() for portNum: " +
      std::to_string(port) + ", and iTimeout of: " + std::to_string(timeoutMs));
  m_pDetectEvent = platform::Event::create();
  if (!m_pDetectEvent) {
    debugOutput("#### returning from QELComport::CheckForQELDevice -- dwDevWait unexpected value.");
    return -1;
  }
  // The flag and the event must both be ready before Connect: it reads the flag to choose RTS, and
  // an answer can arrive as soon as the read thread runs.
  m_bDetect = true;
  if (Connect(port, 9600, 8, NOPARITY, ONESTOPBIT, DetectCallback, this) != S_OK) {
    m_pDetectEvent.reset();
    m_bDetect = false;
    debugOutput("#### returning from QELComport::CheckForQELDevice -- dwDevWait unexpected value.");
    return -1;
  }
  debugOutput(" . . . . . . calling WaitForSingleObject() -- This is the detection process . . . .");
  const bool answered = m_pDetectEvent->wait(timeoutMs);
  debugOutput(" . . . . . . returned from WaitForSingleObject(). Calling Disconnect() immediately.");
  // This waits for the read thread, after which no DetectCallback can be using m_pDetectEvent and
  // it may be freed.
  Disconnect();
  m_pDetectEvent.reset();
  m_bDetect = false;
  if (answered) {
    debugOutput("####QELComport::CheckForQELDevice - did NOT TIME OUT. Returning 0 (success).");
    return 0;
  }
  debugOutput("####QELComport::CheckForQELDevice - TIMED OUT. Returning 1 (timeout).");
  return 1;
}

// Looks for the last line end, steps back over the run of line ends it closes, and accepts if that
// stops past index 0. "OK\r\n" goes from k = 3 to the K at 1 and is an answer; "\r\n" goes to 0
// and is not, nor is "OK" without a line end. An empty chunk skips the loop and is refused.
bool QELComPort::isDetectionAnswer(const std::vector<unsigned char>& chunk) {
  auto lineEnd = [](unsigned char c) { return c == 0x0D || c == 0x0A; };
  const size_t n = chunk.size();
  size_t k = 0;
  for (size_t i = n; i-- > 1;) {
    if (lineEnd(chunk[i])) {
      k = i;
      break;
    }
  }
  if (k == 0) return false;
  while (k > 0 && lineEnd(chunk[k])) --k;
  return k > 0;
}

void DetectCallback(std::vector<unsigned char>* received, void* user) {
  debugOutput("\r\ninside DetectCallback.");
  if (user == nullptr) {
    debugOutput("NULL user param.  Returning immediately.");
    return;
  }
  auto* port = static_cast<QELComPort*>(user);
  // Each chunk is judged alone: text whose line end comes only after the read gap is not joined to
  // it.
  if (!QELComPort::isDetectionAnswer(*received)) return;
  received->clear();
  debugOutput("inside DetectCallback -- Detection Characters Incoming");
  debugOutput("inside DetectCallback -- Setting Event indicating device found");
  if (port->m_pDetectEvent) port->m_pDetectEvent->set();
}
