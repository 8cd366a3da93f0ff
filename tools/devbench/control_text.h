// The words of the control channel's lines (bench_control.h): bytes as
// lowercase hexadecimal ("-" for none) and numbers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace devbench::controltext {

// Converts between bytes or numbers and the words of a channel line, with "-" for no bytes because
// an empty word would vanish when the line is split at blanks.
inline std::string hex(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return "-";
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
    text += two;
  }
  return text;
}

inline std::optional<std::vector<uint8_t>> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  if (text == "-") return bytes;
  if (text.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string two = text.substr(i, 2);
    unsigned long v = std::strtoul(two.c_str(), &end, 16);
    // strtoul() stops at the first character that is no digit: "4g" ends after one and is refused.
    if (end != two.c_str() + 2) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

inline std::optional<unsigned long> number(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  // The whole word has to be used up: "12x" gives nullopt, not 12.
  if (*end != '\0') return std::nullopt;
  return v;
}

}  // namespace devbench::controltext
