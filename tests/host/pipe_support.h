// Test support: pipes standing in for the browser's ends of the channel.
#pragma once

#include "platform/debug_output.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

// A pipe's end as the system names it: a descriptor, or on Windows (where
// tests/windows/pipe_support_win.cpp makes the pipes) a HANDLE.
#ifdef _WIN32
using PipeEnd = std::intptr_t;
#else
using PipeEnd = int;
#endif

struct Pipe {
  PipeEnd read = -1;
  PipeEnd write = -1;
  Pipe();
  ~Pipe();
  void closeRead();
  void closeWrite();
};

std::string frameOf(const std::string& text);

// Standard base64 with padding, as a browser sends a photo.
std::string base64(const std::string& bytes);

// Everything that can be read now (the write end must be closed or idle).
std::string drain(PipeEnd fd, int idleMs = 200);

// All the bytes, however long the reader takes; false when it has gone.
bool writeAll(PipeEnd fd, const std::string& bytes);

// Splits a byte stream into frames; false when bytes are left over.
bool splitFrames(const std::string& bytes, std::vector<std::string>* texts);
// Takes the first frame off the front of bytes read so far into text;
// false, with nothing taken, while it is not whole.
bool takeFrame(std::string* pending, std::string* text);

// Starts the program as a browser starts a host: these descriptors as its
// standard streams, every other descriptor closed, and env as its environment
// (this process's own when null). Returns its PID.
pid_t startProgram(const std::string& path, int in, int out, int err,
                   const std::vector<std::string>* env = nullptr);
// The same with arguments: argv[0] is the program's path.
pid_t startProgram(const std::vector<std::string>& argv, int in, int out, int err,
                   const std::vector<std::string>* env = nullptr);

// This process's environment with entries set ("NAME=value") or removed ("NAME").
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// The exit code once the process ends within the limit (128 + n for signal n),
// -1 when it did not; *pid becomes -1 once it has been reaped.
int waitForExit(pid_t* pid, std::chrono::milliseconds limit);

// Ends a process that is still running (pid > 0) and reaps it.
void killAndReap(pid_t* pid);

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
