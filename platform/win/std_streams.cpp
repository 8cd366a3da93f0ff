// The standard streams through ReadFile and WriteFile on their handles: bytes
// as they are, never the C runtime's text translation.
#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

namespace platform {
namespace {

HANDLE asHandle(StreamHandle s) { return reinterpret_cast<HANDLE>(s); }
StreamHandle asStream(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE ? kInvalidStream : reinterpret_cast<StreamHandle>(h);
}

// Reads that endReads must end: each reading thread, by a handle of its own,
// so that CancelSynchronousIo can reach a ReadFile blocked on a pipe.
struct Reader {
  HANDLE thread;
  StreamHandle stream;
};

std::mutex& readersLock() {
  static std::mutex m;
  return m;
}
std::vector<Reader*>& readers() {
  static std::vector<Reader*> r;
  return r;
}
std::set<StreamHandle>& endedStreams() {
  static std::set<StreamHandle> s;
  return s;
}

bool isEnded(StreamHandle stream) {
  std::lock_guard<std::mutex> guard(readersLock());
  return endedStreams().count(stream) != 0;
}

// Cancels the blocked read of every thread still reading stream; false once there is none.
bool cancelReaders(StreamHandle stream) {
  std::lock_guard<std::mutex> guard(readersLock());
  bool any = false;
  for (Reader* r : readers()) {
    if (r->stream != stream) continue;
    ::CancelSynchronousIo(r->thread);
    any = true;
  }
  return any;
}

}  // namespace

StreamHandle standardInput() { return asStream(::GetStdHandle(STD_INPUT_HANDLE)); }

StreamHandle frameOutput() {
  static std::once_flag once;
  static StreamHandle frames = kInvalidStream;
  std::call_once(once, [] {
    std::fflush(stdout);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    HANDLE self = ::GetCurrentProcess();
    HANDLE priv = nullptr;
    // A handle of our own: the runtime's descriptor 1 is pointed elsewhere
    // below, which closes the handle it had.
    if (!::DuplicateHandle(self, out, self, &priv, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
    // Whatever is printed to standard output from now on lands in the log, not in a frame.
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, err);
    if (_fileno(stderr) >= 0 && _fileno(stdout) >= 0) _dup2(_fileno(stderr), _fileno(stdout));
    frames = asStream(priv);
  });
  return frames;
}

bool setBinaryMode(StreamHandle stream) {
  if (stream == kInvalidStream) return false;
  // The reads and writes here never pass through the runtime; its descriptors
  // of the standard streams are switched too, for any library that uses them.
  if (stream == standardInput() && _fileno(stdin) >= 0) return _setmode(_fileno(stdin), _O_BINARY) != -1;
  return true;
}

bool endReads(StreamHandle stream) {
  if (stream == kInvalidStream) return false;
  {
    std::lock_guard<std::mutex> guard(readersLock());
    endedStreams().insert(stream);
  }
  // A cancel can land just before its read begins, so cancel again until
  // every reader has come out; a read made from now on ends at once.
  while (cancelReaders(stream)) ::Sleep(1);
  return true;
}

IoResult readStream(StreamHandle stream, void* buffer, size_t size) {
  IoResult r;
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    self = nullptr;
  }
  Reader me{self, stream};
  {
    std::lock_guard<std::mutex> guard(readersLock());
    if (endedStreams().count(stream)) {
      if (self) ::CloseHandle(self);
      r.ok = true;
      return r;
    }
    if (self) readers().push_back(&me);
  }
  DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  DWORD got = 0;
  BOOL ok = ::ReadFile(asHandle(stream), buffer, want, &got, nullptr);
  DWORD error = ok ? 0 : ::GetLastError();
  {
    std::lock_guard<std::mutex> guard(readersLock());
    auto& all = readers();
    all.erase(std::remove(all.begin(), all.end(), &me), all.end());
  }
  if (self) ::CloseHandle(self);
  if (ok) {
    r.ok = true;
    r.count = got;
  } else if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ||
             (error == ERROR_OPERATION_ABORTED && isEnded(stream))) {
    r.ok = true;  // the writer has gone, or endReads: the input has ended
  } else {
    r.error = static_cast<int>(error);
  }
  ::SetLastError(error);
  return r;
}

IoResult writeStream(StreamHandle stream, const void* buffer, size_t size) {
  ConstBuffer one{buffer, size};
  return writeStream(stream, &one, 1);
}

IoResult writeStream(StreamHandle stream, const ConstBuffer* buffers, size_t count) {
  IoResult r;
  // WriteFile has no gathered form: a frame's parts are joined first, so that
  // a reader of a message pipe or a slow pipe sees them in one write.
  std::vector<char> joined;
  const char* data = nullptr;
  size_t total = 0;
  if (count == 1) {
    data = static_cast<const char*>(buffers[0].data);
    total = buffers[0].size;
  } else {
    for (size_t i = 0; i < count; ++i) total += buffers[i].size;
    joined.reserve(total);
    for (size_t i = 0; i < count; ++i) {
      const char* p = static_cast<const char*>(buffers[i].data);
      joined.insert(joined.end(), p, p + buffers[i].size);
    }
    data = joined.data();
  }
  while (r.count < total) {
    size_t left = total - r.count;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(asHandle(stream), data + r.count, chunk, &n, nullptr)) {
      r.error = static_cast<int>(::GetLastError());  // ERROR_NO_DATA or ERROR_BROKEN_PIPE: the reader has gone
      return r;
    }
    if (n == 0) {
      r.error = ERROR_WRITE_FAULT;
      return r;
    }
    r.count += n;
  }
  r.ok = true;
  return r;
}

bool closeStream(StreamHandle stream) { return stream != kInvalidStream && ::CloseHandle(asHandle(stream)); }

// Windows has no signal for a write to a pipe without a reader: the write fails.
void ignoreBrokenPipe() {}

int lastErrorCode() { return static_cast<int>(::GetLastError()); }

}  // namespace platform
