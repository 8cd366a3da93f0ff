// An X server for tests that takes a client's connection and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qeltest {

// An X display on a free TCP port that takes a client's connection and then
// keeps it waiting for the answer to its set-up until released.
class StallingDisplay {
 public:
  StallingDisplay() {
    for (int n = 40; n < 100 && listen_ < 0; ++n) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
        listen_ = fd;
        number_ = n;
      } else {
        ::close(fd);
      }
    }
  }
  ~StallingDisplay() {
    release();
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return listen_ >= 0; }
  std::string name() const { return "127.0.0.1:" + std::to_string(number_); }

  bool waitForClient(std::chrono::milliseconds limit) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    client_ = ::accept(listen_, nullptr, nullptr);
    return client_ >= 0;
  }
  void release() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int listen_ = -1, number_ = 0, client_ = -1;
};

}  // namespace qeltest
