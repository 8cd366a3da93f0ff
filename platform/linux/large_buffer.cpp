#include "platform/large_buffer.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace platform {

namespace {
constexpr size_t kHugePage = 2u << 20;
}

void LargeBufferFree::operator()(char* p) const { std::free(p); }

LargeBuffer allocateLargeBuffer(size_t size) {
  if (size < kHugePage) return LargeBuffer(static_cast<char*>(std::malloc(size ? size : 1)));
  void* p = nullptr;
  if (::posix_memalign(&p, kHugePage, size) != 0) return LargeBuffer();
  // Only advice: without transparent huge pages the buffer works as any other.
  ::madvise(p, size, MADV_HUGEPAGE);
  return LargeBuffer(static_cast<char*>(p));
}

void discardPages(char* data, size_t size) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data), end = start + size;
  const uintptr_t first = (start + page - 1) / page * page, last = end / page * page;
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void returnLargeBuffersWhenFreed() {
  // A fixed threshold also ends the allocator's own raising of it, which
  // after a freed photo-sized buffer would keep the next ones in its heap.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void returnFreeMemory(size_t keep) {
  if (keep > 0 && ::mallinfo2().fordblks <= keep) return;  // every arena's free bytes
  ::malloc_trim(0);
}

}  // namespace platform
