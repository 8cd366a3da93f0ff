/*
 * Converts bytes, key codes and device text into strings and vectors for the drivers, and resizes
 * a raw buffer, with no state kept between calls.
 */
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
  // The trailing parentheses zero the new bytes, and nothrow turns a failed allocation into null
  // instead of an exception.
  unsigned char* grown = new (std::nothrow) unsigned char[newSize]();
  if (grown == nullptr) return false;
  // A new size below 4 limits the copy: with 2, only two bytes are kept. The old buffer is freed
  // only afterwards.
  std::memcpy(grown, *buffer, newSize < 4 ? newSize : 4);
  delete[] *buffer;
  *buffer = grown;
  return true;
}

std::string byteToDecString(unsigned char byte) { return std::to_string(static_cast<unsigned>(byte)); }

std::string byteToHexString(unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  // The high half comes first: 0xA3 picks digits 10 and 3, giving "a3".
  return std::string{kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::vector<unsigned char> bytesToVector(const unsigned char* bytes, int count) {
  if (bytes == nullptr || count < 1) return {};
  return std::vector<unsigned char>(bytes, bytes + count);
}

std::string keyCodeToAnswer(int keyCode) {
  // The cases are character codes, so 49 gives "A" while the number 1 gives "0".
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

namespace {

// Length of the well-formed sequence starting at i, or 0.
size_t utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end of a sequence cut short.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string validUtf8OrReplaced(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // becomes two replacement characters and "A".
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}
