// Small byte and text functions that the receiver drivers share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The text followed by the number in decimal.
std::string appendIntToString(std::string text, int number);

// Replaces the heap buffer (allocated with new[], at least 4 bytes long) by a
// zero-filled one of newSize bytes that starts with the old buffer's first
// 4 bytes. False, and nothing allocated, when the pointer is null; false, and
// the old buffer kept, when the allocation fails.
bool growBufferKeepHeader(size_t newSize, unsigned char** buffer);

// 0x07 -> "7", 0xFF -> "255".
std::string byteToDecString(unsigned char byte);

// Two lowercase hexadecimal digits: 0x0A -> "0a".
std::string byteToHexString(unsigned char byte);

// The first count bytes; empty when count is below 1 or bytes is null.
std::vector<unsigned char> bytesToVector(const unsigned char* bytes, int count);

// The answer of a keypad key: '1'..'7' -> "A" "B" "C" "D" "E" "R" "L", else "0".
std::string keyCodeToAnswer(int keyCode);

// The text as valid UTF-8: every byte that does not belong to a well-formed
// sequence becomes U+FFFD. Device text goes to the browser, which drops the
// whole connection on a frame that is not UTF-8.
std::string validUtf8OrReplaced(const std::string& text);
