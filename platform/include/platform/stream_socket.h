// A connected stream socket, for the test build's control channel: TCP on
// 127.0.0.1 everywhere, and a local socket's path where the system has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// where: "tcp:HOST:PORT" (HOST a dotted IPv4 address), or a local socket's
// path (not on Windows). kNoSocket when the connection cannot be made.
SocketHandle connectStreamSocket(const std::string& where);

// Up to size bytes as they come: the count, 0 once the far end has closed, -1 on failure.
long receiveSome(SocketHandle socket, void* buffer, size_t size);

// Everything or false; a far end that has gone gives false, never a signal.
bool sendAll(SocketHandle socket, const void* data, size_t size);

void closeSocket(SocketHandle socket);

}  // namespace platform
