#include "receivers/protocol/byte_text.h"

#include <cstring>
#include <new>
#include <sstream>

std::string appendIntToString(std::string text, int number) {
  std::ostringstream out;
  out << text << number;
  return out.str();
}

bool growBufferKeepHeader(size_t newSize, unsigned char** buffer) {
  if (buffer == nullptr || *buffer == nullptr) return false;
  unsigned char* grown = new (std::nothrow) unsigned char[newSize]();
  if (grown == nullptr) return false;
  std::memcpy(grown, *buffer, newSize < 4 ? newSize : 4);
  delete[] *buffer;
  *buffer = grown;
  return true;
}

std::string byteToDecString(unsigned char byte) { return std::to_string(static_cast<unsigned>(byte)); }

std::string byteToHexString(unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string{kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::vector<unsigned char> bytesToVector(const unsigned char* bytes, int count) {
  if (bytes == nullptr || count < 1) return {};
  return std::vector<unsigned char>(bytes, bytes + count);
}

std::string keyCodeToAnswer(int keyCode) {
  switch (keyCode) {
    case '1': return "A";
    case '2': return "B";
    case '3': return "C";
    case '4': return "D";
    case '5': return "E";
    case '6': return "R";
    case '7': return "L";
    default: return "0";
  }
}
