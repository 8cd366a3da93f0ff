// Memory for one large buffer that is filled once, as a photo-sized frame.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

struct LargeBufferFree {
  void operator()(char* p) const;
};
using LargeBuffer = std::unique_ptr<char[], LargeBufferFree>;

// size bytes, not cleared; null when they cannot be had. A large one is
// backed by large pages where the system offers them, so that filling it
// takes a few page faults instead of one every 4 KiB.
LargeBuffer allocateLargeBuffer(size_t size);

// The whole pages of a buffer of allocateLargeBuffer that lie within
// [data, data + size) will not be read again: their memory goes back to the
// system now where it allows (Linux), and their bytes are unknown afterwards.
// The bytes of the pages at either end, partly outside the range, stay as
// they are.
void discardPages(char* data, size_t size);

// From now on every buffer of a few MiB and more is given back to the system
// when it is freed, rather than kept by the allocator for later use: a host
// that has graded a large photo holds no more than it did before.
void returnLargeBuffersWhenFreed();

// Gives the memory that the allocator holds free, in every thread's heap,
// back to the system: after a photo, the host is back to its idle size.
// With keep, only once more than keep bytes lie free (Linux; Windows gives
// it back either way): small photos one after another then reuse their
// pages instead of faulting them all in again.
void returnFreeMemory(size_t keep = 0);

}  // namespace platform
