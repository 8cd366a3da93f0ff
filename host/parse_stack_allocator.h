// The allocator of a parse's working stacks: the first small ones of each
// thread come from a few slots kept for it, so a small request's parse needs
// no heap for them; any other size, or a third stack at once, from the heap.
#pragma once

#include <cstddef>

class ParseStackAllocator {
 public:
  static const bool kNeedFree = true;
  static constexpr size_t kSlotBytes = 2048;

  void* Malloc(size_t size);
  void* Realloc(void* original, size_t originalSize, size_t newSize);
  static void Free(void* p);
};
