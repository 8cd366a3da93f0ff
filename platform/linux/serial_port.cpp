// Serial ports over termios. Descriptors are non-blocking and every wait is
// a poll() that also watches the wake event's eventfd.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {

int fdOf(NativeHandle handle) { return static_cast<int>(handle); }

// A signal restarts the wait with the full timeout, so a finite wait can last longer than asked.
int pollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    int n = ::poll(fds, count, timeoutMs);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Only exact matches count, because termios takes named speed codes rather than arbitrary numbers.
// An unlisted rate gives false and leaves the output untouched.
bool speedOf(uint32_t baud, speed_t* speed) {
  static const struct {
    uint32_t baud;
    speed_t speed;
  } kSpeeds[] = {{300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},   {4800, B4800},
                 {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
                 {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      *speed = s.speed;
      return true;
    }
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------------ events

std::unique_ptr<Event> Event::create() {
  // Non-blocking, so resetting an event that is not set returns at once instead of waiting for a
  // set.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Event>(new Event(fd));
}

Event::~Event() { ::close(fdOf(handle_)); }

void Event::set() {
  uint64_t one = 1;
  // A full counter is already set; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(fdOf(handle_), &one, sizeof one);
}

void Event::reset() {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(fdOf(handle_), &value, sizeof value);
}

bool Event::isSet() const { return wait(0); }

bool Event::wait(int timeoutMs) const {
  pollfd p{fdOf(handle_), POLLIN, 0};
  return pollRetrying(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

int waitForAnyEvent(const Event* first, const Event* second, int timeoutMs) {
  pollfd fds[2] = {{fdOf(first->native()), POLLIN, 0}, {fdOf(second->native()), POLLIN, 0}};
  int n = pollRetrying(fds, 2, timeoutMs);
  if (n < 0) return -2;
  if (n == 0) return -1;
  if (fds[0].revents & POLLIN) return 0;
  if (fds[1].revents & POLLIN) return 1;
  return -2;
}

// ------------------------------------------------------------------- ports

std::unique_ptr<SerialPort> SerialPort::open(const std::string& device, SerialOpenError* error, int* systemError) {
  *error = SerialOpenError::kNone;
  *systemError = 0;
  // No controlling terminal, and no wait for a carrier on a modem line.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *systemError = errno;
    switch (errno) {
      case EACCES: case EPERM: *error = SerialOpenError::kPermission; break;
      case ENOENT: case ENODEV: case ENXIO: *error = SerialOpenError::kNotFound; break;
      case EBUSY: *error = SerialOpenError::kBusy; break;
      default: *error = SerialOpenError::kOther; break;
    }
    return nullptr;
  }
  // Other kinds of file can open successfully too; only a terminal accepts the termios calls made
  // later.
  if (!::isatty(fd)) {
    *systemError = ENOTTY;
    *error = SerialOpenError::kNotSerial;
    ::close(fd);
    return nullptr;
  }
  // No sharing: later opens by others fail with EBUSY (root excepted).
  ::ioctl(fd, TIOCEXCL);
  return std::unique_ptr<SerialPort>(new SerialPort(fd));
}

SerialPort::~SerialPort() {
  ::tcflush(fdOf(handle_), TCOFLUSH);
  ::close(fdOf(handle_));
}

bool SerialPort::configure(const SerialLine& line) {
  termios t{};
  if (::tcgetattr(fdOf(handle_), &t) != 0) return false;
  speed_t speed;
  if (!speedOf(line.baudRate, &speed) || line.dataBits < 5 || line.dataBits > 8) return false;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[line.dataBits - 5];
  switch (line.parity) {
    case SerialParity::kNone: break;
    case SerialParity::kOdd: t.c_cflag |= PARENB | PARODD; break;
    case SerialParity::kEven: t.c_cflag |= PARENB; break;
    case SerialParity::kMark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SerialParity::kSpace: t.c_cflag |= PARENB | CMSPAR; break;
  }
  if (line.stopBits != SerialStopBits::kOne) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  return ::tcsetattr(fdOf(handle_), TCSANOW, &t) == 0;
}

bool SerialPort::setDtr(bool on) {
  int bit = TIOCM_DTR;
  return ::ioctl(fdOf(handle_), on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool SerialPort::setRts(bool on) {
  int bit = TIOCM_RTS;
  return ::ioctl(fdOf(handle_), on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

void SerialPort::purge(bool receive, bool transmit) {
  if (receive && transmit) {
    ::tcflush(fdOf(handle_), TCIOFLUSH);
  } else if (receive) {
    ::tcflush(fdOf(handle_), TCIFLUSH);
  } else if (transmit) {
    ::tcflush(fdOf(handle_), TCOFLUSH);
  }
}

SerialIo SerialPort::readChunk(uint8_t* buffer, size_t size, size_t* got, unsigned gapMs, const Event& wake) {
  *got = 0;
  if (size == 0) return SerialIo::kDone;
  int timeout = -1;  // the first byte may take as long as it takes
  for (;;) {
    pollfd fds[2] = {{fdOf(wake.native()), POLLIN, 0}, {fdOf(handle_), POLLIN, 0}};
    int n = pollRetrying(fds, 2, timeout);
    if (n < 0) return SerialIo::kFailed;
    if (fds[0].revents & POLLIN) return SerialIo::kWoken;
    if (n == 0) return SerialIo::kDone;  // the gap ended the chunk
    if (fds[1].revents & POLLNVAL) return SerialIo::kFailed;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(fdOf(handle_), buffer + *got, size - *got);
      if (r > 0) {
        *got += static_cast<size_t>(r);
        if (*got == size) return SerialIo::kDone;
        timeout = static_cast<int>(gapMs);
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (fds[1].revents & (POLLHUP | POLLERR)) return SerialIo::kHungUp;
        continue;
      }
      // End of file or EIO: the device is gone.
      return r == 0 || errno == EIO || errno == ENODEV || errno == ENXIO ? SerialIo::kHungUp : SerialIo::kFailed;
    }
  }
}

SerialIo SerialPort::write(const uint8_t* data, size_t size, size_t* written, const Event& wake) {
  *written = 0;
  while (*written < size) {
    ssize_t w = ::write(fdOf(handle_), data + *written, size - *written);
    if (w > 0) {
      *written += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return errno == EIO || errno == ENODEV || errno == ENXIO ? SerialIo::kHungUp : SerialIo::kFailed;
    }
    pollfd fds[2] = {{fdOf(wake.native()), POLLIN, 0}, {fdOf(handle_), POLLOUT, 0}};
    if (pollRetrying(fds, 2, -1) < 0) return SerialIo::kFailed;
    if (fds[0].revents & POLLIN) return SerialIo::kWoken;
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) return SerialIo::kHungUp;
  }
  return SerialIo::kDone;
}

}  // namespace platform
