#include "tools/devbench/eiir_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>


namespace devbench {

namespace {

using Clock = std::chrono::steady_clock;

// Key letters by key character '0' to '7'.
constexpr char kKeys[] = "DCBAHGFE";
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

EiIrDevice::EiIrDevice() {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  char name[128];
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
    ::close(fd);
    return;
  }
  // One open and close of the far end, so that the master reports a hang-up
  // until the host opens it: that is how opens are seen.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) ::close(slave);
  // Packet mode: the master hears of every flush of the far end's input,
  // which the host does right after each open, however short the open.
  int one = 1;
  ::ioctl(fd, TIOCPKT, &one);
  master_ = fd;
  slave_ = name;
  thread_ = std::thread([this] { loop(); });
}

EiIrDevice::~EiIrDevice() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
}

std::string EiIrDevice::packet(int padId, char key) {
  const char* at = nullptr;
  for (const char* k = kKeys; *k; ++k) {
    if (*k == key) at = k;
  }
  if (at == nullptr || padId < 1 || padId > 256) return {};
  // pad = 16 x (15 - high) + ((15 - low) XOR 2) + 1
  const int low = (padId - 1) % 16 + 1;
  const int high = 15 - (padId - low) / 16;
  const int lowDigit = 15 - ((low - 1) ^ 2);
  std::string p = "33";
  p += kHex[high];
  p += kHex[lowDigit];
  p += '0';
  p += static_cast<char>('0' + (at - kKeys));
  p += "\r\n";
  return p;
}

bool EiIrDevice::press(int padId, char key) {
  std::string p = packet(padId, key);
  if (p.empty()) return false;
  sendRaw(p);
  return true;
}

void EiIrDevice::sendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  outbox_.push_back(bytes);
  changed_.notify_all();
}

void EiIrDevice::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(lock_);
  silent_ = silent;
}

void EiIrDevice::setAnswer(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_ = line;
}

void EiIrDevice::hangUp() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (hungUp_ || master_ < 0) return;
    hungUp_ = true;
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  ::close(master_);
  master_ = -1;
}

size_t EiIrDevice::opens() const {
  std::lock_guard<std::mutex> guard(lock_);
  return opens_;
}

bool EiIrDevice::portOpen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return open_;
}

bool EiIrDevice::waitForPortOpen(bool open, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return open_ == open; });
}

size_t EiIrDevice::sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

bool EiIrDevice::waitForOpens(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return opens_ >= count; });
}

bool EiIrDevice::waitForSent(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return sent_ >= count; });
}

void EiIrDevice::loop() {
  bool open = false;
  bool answerDue = false;
  Clock::time_point answerAt{};
  Clock::time_point nextSend = Clock::now();
  for (;;) {
    pollfd p{master_, POLLIN | POLLPRI, 0};
    ::poll(&p, 1, 5);
    const bool nowOpen = !(p.revents & POLLHUP);
    bool flushed = false;
    if (nowOpen && (p.revents & (POLLIN | POLLPRI))) {
      unsigned char packet[256];
      ssize_t n = ::read(master_, packet, sizeof packet);
      // A leading 0 is data (the host sends nothing the device needs);
      // anything else is the far end's status.
      if (n > 0 && packet[0] != TIOCPKT_DATA && (packet[0] & TIOCPKT_FLUSHREAD)) flushed = true;
    }
    std::string out;
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (stopping_) return;
      if (nowOpen && !open) ++opens_;
      if (open != nowOpen) changed_.notify_all();
      open = nowOpen;
      open_ = nowOpen;
      // The answer goes out a little after the last flush, so that the
      // host's purge after its open does not take it away.
      if (flushed && !silent_) {
        answerDue = true;
        answerAt = Clock::now() + kAnswerDelay;
      }
      const auto now = Clock::now();
      if (answerDue && now >= answerAt && !nowOpen) {
        answerDue = false;  // that was the purge of a close
      } else if (answerDue && now >= answerAt && now >= nextSend) {
        out = answer_;
        answerDue = false;
      } else if (!answerDue && !outbox_.empty() && now >= nextSend) {
        out = std::move(outbox_.front());
        outbox_.pop_front();
      }
    }
    if (!out.empty()) {
      [[maybe_unused]] ssize_t n = ::write(master_, out.data(), out.size());
      nextSend = Clock::now() + kSendGap;
      std::lock_guard<std::mutex> guard(lock_);
      ++sent_;
      changed_.notify_all();
    } else if (!nowOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace devbench
