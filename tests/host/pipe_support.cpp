#include "tests/host/pipe_support.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace qeltest {

Pipe::Pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  read = fds[0];
  write = fds[1];
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (read >= 0) ::close(read);
  read = -1;
}

void Pipe::closeWrite() {
  if (write >= 0) ::close(write);
  write = -1;
}

std::string frameOf(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + text;
}

std::string drain(int fd, int idleMs) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, idleMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool splitFrames(const std::string& bytes, std::vector<std::string>* texts) {
  size_t pos = 0;
  while (bytes.size() - pos >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    if (bytes.size() - pos - 4 < n) return false;
    texts->push_back(bytes.substr(pos + 4, n));
    pos += 4 + n;
  }
  return pos == bytes.size();
}

DebugCapture::DebugCapture() {
  platform::setDebugSink([this](std::string_view line) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.emplace_back(line);
  });
}

DebugCapture::~DebugCapture() { platform::setDebugSink(nullptr); }

std::vector<std::string> DebugCapture::lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

bool DebugCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t DebugCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (const auto& l : lines_) n += l == text;
  return n;
}

}  // namespace qeltest
