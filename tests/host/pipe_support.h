// Test support: pipes standing in for the browser's ends of the channel.
#pragma once

#include "platform/debug_output.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe();
  ~Pipe();
  void closeRead();
  void closeWrite();
};

std::string frameOf(const std::string& text);

// Everything that can be read now (the write end must be closed or idle).
std::string drain(int fd, int idleMs = 200);

// Splits a byte stream into frames; false when bytes are left over.
bool splitFrames(const std::string& bytes, std::vector<std::string>* texts);

// Collects diagnostics while alive.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace qeltest
