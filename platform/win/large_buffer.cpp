#include "platform/large_buffer.h"

#include <cstdlib>

namespace platform {

// Large pages need a privilege that a user's browser does not hand its hosts.
void LargeBufferFree::operator()(char* p) const { std::free(p); }

LargeBuffer allocateLargeBuffer(size_t size) { return LargeBuffer(static_cast<char*>(std::malloc(size ? size : 1))); }

}  // namespace platform
