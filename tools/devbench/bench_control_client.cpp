// The test's end of the host test build's control channel.
#include "tools/devbench/bench_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace devbench {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left becomes a 1 ms poll and not a busy loop of zero waits. A passed
// deadline gives 0, since poll takes a negative timeout as "wait for ever".
int msLeft(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// "0a1f" gives the bytes 0x0a and 0x1f; "-" stands for no bytes.
std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  if (text == "-") return bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

BenchControl::BenchControl(Transport transport) {
  if (transport == Transport::kTcp) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The port in addr is still zero, so bind lets the system pick a free one and getsockname
    // writes it back for address_. On failure listenFd_ returns to -1, which is what listening()
    // tests.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      if (listenFd_ >= 0) ::close(listenFd_);
      listenFd_ = -1;
      return;
    }
    address_ = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    return;
  }
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char tmpl[] = "/tmp/qelhost-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  path_ = dir_ + "/control";
  address_ = path_;
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }
}

BenchControl::~BenchControl() {
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  // The socket file goes before its folder: rmdir removes only an empty one.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::string BenchControl::environmentEntry() const { return std::string(kBenchControlVariable) + "=" + address_; }

bool BenchControl::acceptHost(std::chrono::milliseconds limit) {
  // hungUp_ is set only in pump(), so the end of a host must have been read, for instance by
  // waitForHangUp(), before this waits for the next one.
  if (fd_ >= 0 && !hungUp_) return true;
  if (fd_ >= 0) {  // the last host has ended: wait for the next one
    ::close(fd_);
    fd_ = -1;
    hungUp_ = false;
    // Half a line, replies or packets of the old host would otherwise be taken for the new one's.
    partial_.clear();
    replies_.clear();
    packets_.clear();
  }
  if (listenFd_ < 0) return false;
  const auto until = Clock::now() + limit;
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    int n = ::poll(&p, 1, msLeft(until));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
}

bool BenchControl::send(const std::string& line) {
  if (fd_ < 0 || hungUp_) return false;
  std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    // Replies are taken in while the line waits to go out: with many
    // commands in flight the host blocks on its replies until they are read.
    pollfd p{fd_, POLLOUT | POLLIN, 0};
    // The 30 seconds bound each wait, not the whole line.
    int ready = ::poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (p.revents & POLLIN) {
      if (!pump(std::chrono::milliseconds(0))) return false;
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP)) return false;
    // MSG_DONTWAIT turns a full socket buffer into EAGAIN and so back to the poll above, where
    // replies are read. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that
    // would end the test. A partial send only moves off forward.
    ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Replies carry no mark of their command and are matched by order alone, so take those of earlier
// send() calls with nextReply() first.
std::string BenchControl::command(const std::string& line, std::chrono::milliseconds limit) {
  if (!send(line)) return "";
  return nextReply(limit);
}

std::string BenchControl::nextReply(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (replies_.empty()) {
    if (Clock::now() >= until) return "";
    // pump() can queue a last reply and then meet the hang-up in the same call, so false alone
    // does not mean there is nothing to return.
    if (!pump(std::chrono::milliseconds(msLeft(until))) && replies_.empty()) return "";
  }
  std::string reply = replies_.front();
  replies_.pop_front();
  return reply;
}

std::vector<BenchControl::Packet> BenchControl::packets() {
  pump(std::chrono::milliseconds(0));
  return packets_;
}

// Counts from the host's connection, not from this call: after two packets with a directive,
// waiting for one more needs a count of 3.
bool BenchControl::waitForPackets(uint8_t directive, size_t count, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    size_t seen = 0;
    for (const Packet& p : packets_) seen += p.directive == directive;
    if (seen >= count) return true;
    if (Clock::now() >= until || !pump(std::chrono::milliseconds(msLeft(until)))) {
      // The last pump() may have stored packets before it saw the hang-up, so they are counted
      // once more.
      seen = 0;
      for (const Packet& p : packets_) seen += p.directive == directive;
      return seen >= count;
    }
  }
}

bool BenchControl::waitForHangUp(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!hungUp_) {
    if (Clock::now() >= until) return false;
    pump(std::chrono::milliseconds(msLeft(until)));
  }
  return true;
}

// Only the first poll waits; the later ones use 0 and drain what is already there. True means the
// host has not hung up, even when nothing arrived.
bool BenchControl::pump(std::chrono::milliseconds limit) {
  if (fd_ < 0 || hungUp_) return false;
  const auto until = Clock::now() + limit;
  bool first = true;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, first ? msLeft(until) : 0);
    first = false;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    char buf[8192];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got <= 0) {
      hungUp_ = true;
      return false;
    }
    partial_.append(buf, static_cast<size_t>(got));
    // A read can end inside a line: "ok\nrx 03" hands on "ok" and keeps "rx 03" until the rest
    // comes.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      takeLine(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }
}

void BenchControl::takeLine(const std::string& line) {
  // Packet lines come unasked, also between a command and its reply, so they are kept out of
  // replies_ to leave its order intact.
  if (line.rfind("rx ", 0) != 0) {
    replies_.push_back(line);
    return;
  }
  // "rx 13 0a0b good" becomes directive 0x13, payload 0x0a 0x0b and good true. An empty payload is
  // sent as "-", which keeps the verdict the third word.
  std::istringstream in(line.substr(3));
  std::string directive, payload, verdict;
  in >> directive >> payload >> verdict;
  Packet packet;
  packet.directive = static_cast<uint8_t>(std::strtoul(directive.c_str(), nullptr, 16));
  packet.payload = fromHex(payload);
  packet.good = verdict == "good";
  packets_.push_back(std::move(packet));
}

}  // namespace devbench
