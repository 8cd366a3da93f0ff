#include "platform/large_buffer.h"

#include <malloc.h>

#include <cstdlib>

namespace platform {

// Large pages need a privilege that a user's browser does not hand its hosts.
void LargeBufferFree::operator()(char* p) const { std::free(p); }

LargeBuffer allocateLargeBuffer(size_t size) { return LargeBuffer(static_cast<char*>(std::malloc(size ? size : 1))); }

// The buffer lies in the C runtime's heap, whose pages are not this code's
// to reset: they are kept until the buffer is freed.
void discardPages(char*, size_t) {}

// The system heap already gives blocks of this size their own pages, which go
// back to the system when they are freed.
void returnLargeBuffersWhenFreed() {}

// The C runtime's heap tells no cheap count of its free bytes: all goes back.
void returnFreeMemory(size_t) { _heapmin(); }

}  // namespace platform
