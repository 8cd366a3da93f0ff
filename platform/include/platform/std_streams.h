// The standard streams as raw byte streams: no text translation, no buffering.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An open byte stream: a descriptor on POSIX, a HANDLE on Windows (whose
// INVALID_HANDLE_VALUE is -1 too); kInvalidStream when there is none.
using StreamHandle = std::intptr_t;
inline constexpr StreamHandle kInvalidStream = -1;

struct IoResult {
  bool ok = false;     // false: the call failed (see error)
  size_t count = 0;    // bytes moved; 0 with ok means end of input
  int error = 0;       // the system's error code when !ok
};

// Descriptor of standard input, kInvalidStream when it is not open.
StreamHandle standardInput();

// Standard output reserved for frames. The first call moves the real standard
// output to a private descriptor and points descriptor 1 at standard error,
// so whatever else the process or a library prints can never reach the frame
// stream. Later calls return the same descriptor. kInvalidStream when there is
// no standard output.
StreamHandle frameOutput();

// Binary mode: a no-op that succeeds on POSIX, where streams are never translated.
bool setBinaryMode(StreamHandle stream);

// One read of at most size bytes (interrupted reads are retried).
IoResult readStream(StreamHandle stream, void* buffer, size_t size);

// From now on stream reads as ended (count 0), and a readStream that waits on
// it now returns at once: for a reader thread that must stop before its
// input ends. The descriptor stays open until it is closed as usual.
bool endReads(StreamHandle stream);

// Writes the whole buffer, as one call from the caller's view; on failure
// count tells how much got out. A reader that has gone gives an error, never
// a signal (see ignoreBrokenPipe). A non-blocking stream that is full is
// waited for: what was begun is always finished.
IoResult writeStream(StreamHandle stream, const void* buffer, size_t size);

// Bytes that one gathered write sends in order.
struct ConstBuffer {
  const void* data = nullptr;
  size_t size = 0;
};

// Writes the buffers one after another as writeStream writes one: in one
// call where the stream takes it all; count is the total that got out.
IoResult writeStream(StreamHandle stream, const ConstBuffer* buffers, size_t count);

bool closeStream(StreamHandle stream);

// A write to a pipe without a reader must fail, not kill the process.
void ignoreBrokenPipe();

// The calling thread's last system error code.
int lastErrorCode();

}  // namespace platform
