// Serial ports as COM devices: CreateFileW on "\\.\COMn" with overlapped
// I/O, so that every wait is one WaitForMultipleObjects that the wake event
// ends too.
#include "platform/serial_port.h"

#include "platform/debug_output.h"

#include <windows.h>

namespace platform {
namespace {

HANDLE asHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

bool isGone(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:       // the driver's answer once the adapter is unplugged
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BROKEN_PIPE:
      return true;
    default:
      return false;
  }
}

// One overlapped transfer, waited for together with the wake event.
// kDone with *moved set, kWoken after cancelling it, or the failure.
SerialIo transfer(HANDLE port, bool reading, void* buffer, DWORD size, DWORD* moved, const Event& wake) {
  *moved = 0;
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return SerialIo::kFailed;
  BOOL ok = reading ? ::ReadFile(port, buffer, size, nullptr, &ov) : ::WriteFile(port, buffer, size, nullptr, &ov);
  SerialIo result = SerialIo::kDone;
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
    result = isGone(::GetLastError()) ? SerialIo::kHungUp : SerialIo::kFailed;
  } else {
    HANDLE waits[2] = {asHandle(wake.native()), ov.hEvent};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) {
      ::CancelIoEx(port, &ov);
      result = w == WAIT_OBJECT_0 ? SerialIo::kWoken : SerialIo::kFailed;
    }
    // The transfer must be over before ov goes: waited for even when cancelled.
    if (!::GetOverlappedResult(port, &ov, moved, TRUE) && result == SerialIo::kDone) {
      DWORD e = ::GetLastError();
      result = isGone(e) ? SerialIo::kHungUp : SerialIo::kFailed;
    }
  }
  ::CloseHandle(ov.hEvent);
  return result;
}

}  // namespace

// ------------------------------------------------------------------ events

std::unique_ptr<Event> Event::create() {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) return nullptr;
  return std::unique_ptr<Event>(new Event(reinterpret_cast<NativeHandle>(h)));
}

Event::~Event() { ::CloseHandle(asHandle(handle_)); }
void Event::set() { ::SetEvent(asHandle(handle_)); }
void Event::reset() { ::ResetEvent(asHandle(handle_)); }
bool Event::isSet() const { return wait(0); }

bool Event::wait(int timeoutMs) const {
  DWORD t = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return ::WaitForSingleObject(asHandle(handle_), t) == WAIT_OBJECT_0;
}

int waitForAnyEvent(const Event* first, const Event* second, int timeoutMs) {
  HANDLE waits[2] = {asHandle(first->native()), asHandle(second->native())};
  DWORD t = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, t);
  if (w == WAIT_OBJECT_0) return 0;
  if (w == WAIT_OBJECT_0 + 1) return 1;
  if (w == WAIT_TIMEOUT) return -1;
  return -2;
}

// ------------------------------------------------------------------- ports

std::unique_ptr<SerialPort> SerialPort::open(const std::string& device, SerialOpenError* error, int* systemError) {
  *error = SerialOpenError::kNone;
  *systemError = 0;
  std::wstring name = fromUtf8(device);
  // No sharing: a port is one program's at a time.
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    *systemError = static_cast<int>(e);
    switch (e) {
      case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: *error = SerialOpenError::kBusy; break;
      case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: *error = SerialOpenError::kNotFound; break;
      default: *error = SerialOpenError::kOther; break;
    }
    return nullptr;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) {
    *systemError = static_cast<int>(::GetLastError());
    *error = SerialOpenError::kNotSerial;
    ::CloseHandle(h);
    return nullptr;
  }
  return std::unique_ptr<SerialPort>(new SerialPort(reinterpret_cast<NativeHandle>(h)));
}

SerialPort::~SerialPort() {
  ::PurgeComm(asHandle(handle_), PURGE_TXABORT | PURGE_TXCLEAR);
  ::CloseHandle(asHandle(handle_));
}

bool SerialPort::configure(const SerialLine& line) {
  HANDLE h = asHandle(handle_);
  if (line.dataBits < 5 || line.dataBits > 8 || line.baudRate == 0) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return false;
  dcb.BaudRate = line.baudRate;
  dcb.ByteSize = line.dataBits;
  dcb.fBinary = TRUE;
  switch (line.parity) {
    case SerialParity::kNone: dcb.Parity = NOPARITY; break;
    case SerialParity::kOdd: dcb.Parity = ODDPARITY; break;
    case SerialParity::kEven: dcb.Parity = EVENPARITY; break;
    case SerialParity::kMark: dcb.Parity = MARKPARITY; break;
    case SerialParity::kSpace: dcb.Parity = SPACEPARITY; break;
  }
  dcb.fParity = line.parity != SerialParity::kNone;
  switch (line.stopBits) {
    case SerialStopBits::kOne: dcb.StopBits = ONESTOPBIT; break;
    case SerialStopBits::kOneAndHalf: dcb.StopBits = ONE5STOPBITS; break;
    case SerialStopBits::kTwo: dcb.StopBits = TWOSTOPBITS; break;
  }
  // No flow control, modem lines ignored.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  if (!::SetCommState(h, &dcb)) return false;
  ::SetCommMask(h, EV_RXCHAR | EV_ERR);
  return true;
}

bool SerialPort::setDtr(bool on) { return ::EscapeCommFunction(asHandle(handle_), on ? SETDTR : CLRDTR); }
bool SerialPort::setRts(bool on) { return ::EscapeCommFunction(asHandle(handle_), on ? SETRTS : CLRRTS); }

void SerialPort::purge(bool receive, bool transmit) {
  DWORD flags = (receive ? PURGE_RXABORT | PURGE_RXCLEAR : 0) | (transmit ? PURGE_TXABORT | PURGE_TXCLEAR : 0);
  if (flags) ::PurgeComm(asHandle(handle_), flags);
}

SerialIo SerialPort::readChunk(uint8_t* buffer, size_t size, size_t* got, unsigned gapMs, const Event& wake) {
  *got = 0;
  if (size == 0) return SerialIo::kDone;
  HANDLE h = asHandle(handle_);
  // The interval time-out alone: a read waits without limit for its first
  // byte, then ends once gapMs pass without another.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = gapMs ? gapMs : 1;
  timeouts.WriteTotalTimeoutConstant = 0;
  if (!::SetCommTimeouts(h, &timeouts)) return SerialIo::kFailed;
  DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  for (;;) {
    DWORD n = 0;
    SerialIo r = transfer(h, true, buffer, want, &n, wake);
    *got = n;
    if (r != SerialIo::kDone || n > 0) return r;
  }
}

SerialIo SerialPort::write(const uint8_t* data, size_t size, size_t* written, const Event& wake) {
  *written = 0;
  HANDLE h = asHandle(handle_);
  while (*written < size) {
    size_t left = size - *written;
    DWORD n = 0;
    SerialIo r = transfer(h, false, const_cast<uint8_t*>(data + *written),
                          left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left), &n, wake);
    *written += n;
    if (r != SerialIo::kDone) return r;
  }
  return SerialIo::kDone;
}

}  // namespace platform
