#include "platform/stream_socket.h"

#include "platform/common/stream_socket_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {

SocketHandle connectStreamSocket(const std::string& where) {
  std::string host;
  unsigned short port = 0;
  if (!parseTcpAddress(where, &host, &port)) return kNoSocket;  // Windows has no local socket paths here
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return kNoSocket;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(s);
}

long receiveSome(SocketHandle socket, void* buffer, size_t size) {
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int n = ::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool sendAll(SocketHandle socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    int n = ::send(static_cast<SOCKET>(socket), p, chunk, 0);
    if (n == SOCKET_ERROR || n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void closeSocket(SocketHandle socket) {
  if (socket != kNoSocket) ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace platform
