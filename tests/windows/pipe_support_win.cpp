// pipe_support.h's pipes on Windows: anonymous pipes, as a browser gives a
// host. The starting of programs is POSIX's and is not built here.
#include "tests/host/pipe_support.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

namespace qeltest {
namespace {

HANDLE handleOf(PipeEnd end) { return reinterpret_cast<HANDLE>(end); }

}  // namespace

// Null security attributes make both handles non-inheritable, and size 0 asks for the default
// buffer.
Pipe::Pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) throw std::runtime_error("CreatePipe");
  read = reinterpret_cast<PipeEnd>(r);
  write = reinterpret_cast<PipeEnd>(w);
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  // The value -1 marks a closed end, so a test may close an end early and the destructor then
  // skips it.
  if (read != -1) ::CloseHandle(handleOf(read));
  read = -1;
}

void Pipe::closeWrite() {
  if (write != -1) ::CloseHandle(handleOf(write));
  write = -1;
}

// Peeks before each read, since ReadFile would block on an empty pipe. The idle count restarts
// whenever bytes arrive: with idleMs 12 and no data it sleeps at 0, 5 and 10, then stops at 15.
std::string drain(PipeEnd fd, int idleMs) {
  std::string out;
  char buf[65536];
  DWORD idle = 0;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(handleOf(fd), nullptr, 0, nullptr, &available, nullptr)) break;  // the writer has gone
    if (available == 0) {
      if (static_cast<int>(idle) >= idleMs) break;
      ::Sleep(5);
      idle += 5;
      continue;
    }
    idle = 0;
    DWORD n = 0;
    if (!::ReadFile(handleOf(fd), buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool writeAll(PipeEnd fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD n = 0;
    // Caps each write at 1 MiB, which also keeps the size_t remainder within a DWORD.
    DWORD chunk = bytes.size() - off > (1u << 20) ? (1u << 20) : static_cast<DWORD>(bytes.size() - off);
    if (!::WriteFile(handleOf(fd), bytes.data() + off, chunk, &n, nullptr) || n == 0) return false;
    off += n;
  }
  return true;
}

}  // namespace qeltest
