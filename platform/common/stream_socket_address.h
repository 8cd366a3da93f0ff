// "tcp:HOST:PORT" taken apart, for both backends of stream_socket.h.
#pragma once

#include <cstdlib>
#include <string>

namespace platform {

inline bool parseTcpAddress(const std::string& where, std::string* host, unsigned short* port) {
  if (where.rfind("tcp:", 0) != 0) return false;
  size_t colon = where.rfind(':');
  if (colon <= 4) return false;
  char* end = nullptr;
  unsigned long p = std::strtoul(where.c_str() + colon + 1, &end, 10);
  if (end == where.c_str() + colon + 1 || *end != '\0' || p == 0 || p > 65535) return false;
  *host = where.substr(4, colon - 4);
  *port = static_cast<unsigned short>(p);
  return true;
}

}  // namespace platform
