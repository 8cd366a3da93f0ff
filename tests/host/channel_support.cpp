// The parts of pipe_support.h that need no system service: both builds.
#include "tests/host/pipe_support.h"

#include <cstdint>

namespace qeltest {

// Gives the host tests their byte-level tools: base64 text, frames made of a four-byte
// little-endian length and the text, and a recorder of debug lines. Both frame readers rest on one
// check that a complete frame is present, so a partial one is left untouched. The recorder
// installs itself as the debug sink while it lives and guards its lines with a mutex.
std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Packs three bytes into 24 bits and emits four 6-bit indices. The lone byte "M" (0x4D) gives
  // indices 19 and 16, then padding: "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

std::string frameOf(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  std::string f(4, '\0');
  // Lowest byte first: a length of 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + text;
}

namespace {

// The length of the frame at pos when all of it is in bytes.
bool wholeFrameAt(const std::string& bytes, size_t pos, uint32_t* length) {
  // The unsigned subtraction needs pos to be no greater than the size; callers start at 0 and
  // advance only past whole frames.
  if (bytes.size() - pos < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
  if (bytes.size() - pos - 4 < n) return false;
  *length = n;
  return true;
}

}  // namespace

bool splitFrames(const std::string& bytes, std::vector<std::string>* texts) {
  size_t pos = 0;
  for (uint32_t n = 0; wholeFrameAt(bytes, pos, &n); pos += 4 + n) texts->push_back(bytes.substr(pos + 4, n));
  // Trailing bytes give false, though the frames before them are already in texts; empty input
  // gives true.
  return pos == bytes.size();
}

bool takeFrame(std::string* pending, std::string* text) {
  uint32_t n = 0;
  if (!wholeFrameAt(*pending, 0, &n)) return false;
  *text = pending->substr(4, n);
  pending->erase(0, 4 + static_cast<size_t>(n));
  return true;
}

DebugCapture::DebugCapture() {
  platform::setDebugSink([this](std::string_view line) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.emplace_back(line);
  });
}

// The sink's lambda holds this, so it must be removed before the members go.
DebugCapture::~DebugCapture() { platform::setDebugSink(nullptr); }

std::vector<std::string> DebugCapture::lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

bool DebugCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t DebugCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  // Counts lines equal to the whole text, not lines containing it.
  for (const auto& l : lines_) n += l == text;
  return n;
}

}  // namespace qeltest
